#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace stile::http {

// One header field of a request. Views point into the connection's buffer and
// stay valid until the handler call for the request returns. The name is in
// canonical form: the first letter and each letter after a hyphen upper case,
// the other letters lower case.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The header fields of a request in the order received, Host taken out.
class RequestHeaders {
 public:
  // Returns the value of the first field of that name, compared without regard
  // to case, or an empty view when there is none.
  std::string_view get(std::string_view name) const;
  // Tells whether a field of that name (any case) is present.
  bool has(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

  void add(HeaderField field) { fields_.push_back(field); }
  void clear() { fields_.clear(); }
  // Gives back the list's memory when a head of many fields made it larger
  // than an ordinary request needs; called between requests.
  void release();

 private:
  std::vector<HeaderField> fields_;
};

// The body of a request, with any chunked coding removed.
class Body {
 public:
  virtual ~Body() = default;
  // Returns the next piece of the body: a view valid until the next call. An
  // empty view means the end of the body, or a failure when failed() is true
  // (the connection ended early, the chunked coding is broken). The first call
  // sends "100 Continue" when the client asked for it.
  virtual std::string_view next() = 0;
  virtual bool failed() const = 0;
};

// A request as the server parsed it, handed to the handler. Every view stays
// valid until the handler call returns.
struct Request {
  std::string_view method;
  std::string_view target;    // as it stood in the request line
  std::string_view path;      // decoded from the target, not cleaned
  std::string_view rawQuery;  // after the first "?", undecoded
  bool hasQuery = false;      // whether the target holds a "?"
  std::string_view scheme;    // of an absolute-URL target, else empty
  std::string_view authority; // host of an absolute-URL target, else empty
  int major = 1;
  int minor = 1;
  std::string_view host;      // the URL's host, else the Host field's value
  RequestHeaders headers;
  std::vector<std::string_view> transferEncoding;  // the codings, in order
  std::string_view remoteAddr;  // "host:port", an IPv6 host in brackets
  Body* body = nullptr;
};

}  // namespace stile::http
