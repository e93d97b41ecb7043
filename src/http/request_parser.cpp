/*
 * Finds the end of a request head in a growing buffer, then cuts the head into views, copying
 * nothing but a path with escapes. parse() keeps its scan position between calls, so reset() has
 * to run before the next head. Once the empty line is found, parseHead() reads the request line
 * and then the fields, noting several kinds of fault on the way and judging those afterwards in a
 * fixed order. Field names are rewritten in place, so the buffer must be writable and outlive the
 * request's views.
 */
#include "http/request_parser.hpp"

#include <string_view>

#include "http/ascii.hpp"

namespace stile::http {
namespace {

using std::string_view;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

string_view trimBlanks(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isToken(string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!ascii::isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// The bytes a Host value may hold: letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~.
bool isHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

bool hasControl(string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and count as controls; the cast
    // lets them pass.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Reads "HTTP/" digit "." digit.
bool parseVersion(string_view v, int& major, int& minor) {
  // The size is tested first, which keeps the indexes below in range and refuses "HTTP/1.10".
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !isDigit(v[5]) || v[6] != '.' || !isDigit(v[7]))
    return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Reads a Content-Length value: decimal digits only, within a signed 64-bit
// number.
bool parseLength(string_view v, std::int64_t& out) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (!isDigit(c)) return false;
    // The limit is rearranged so that nothing overflows. After 922337203685477580 a 7 is accepted,
    // giving INT64_MAX, but for an 8 the right side drops to 922337203685477579 and the value is
    // refused.
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<unsigned>(c - '0')) / 10) return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  out = static_cast<std::int64_t>(n);
  return true;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Splits the target into scheme, authority, raw path and query. Returns false
// for a target that is not "*", an absolute path or an absolute URL (or, for
// CONNECT, an authority).
bool splitTarget(string_view target, string_view method, Request& r, string_view& rawPath) {
  if (target.empty()) return false;
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  if (target == "*") {
    rawPath = target;
    return true;
  }
  string_view rest = target;
  if (target.front() != '/') {
    if (method == "CONNECT" && target.find('/') == string_view::npos) {
      r.authority = target;
      r.host = target;
      rawPath = {};
      return true;
    }
    std::size_t i = 0;
    if (!((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) return false;
    while (i < target.size() && isSchemeChar(target[i])) ++i;
    if (target.substr(i, 3) != "://") return false;
    r.scheme = target.substr(0, i);
    rest = target.substr(i + 3);
    std::size_t end = rest.find_first_of("/?");
    string_view authority = rest.substr(0, end);
    r.authority = authority;
    std::size_t at = authority.rfind('@');
    r.host = at == string_view::npos ? authority : authority.substr(at + 1);
    rest = end == string_view::npos ? string_view{} : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  rawPath = rest.substr(0, q);
  if (q != string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = rest.substr(q + 1);
  }
  return true;
}

// Decodes the percent escapes of a path into out. Returns false for an escape
// that is not "%" and two hexadecimal digits.
bool decodePath(string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, "%4" fails.
    if (i + 2 >= raw.size()) return false;
    int hi = ascii::hexValue(raw[i + 1]), lo = ascii::hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash that can't be told from a literal one afterwards; the
    // request's target keeps the difference.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

void RequestParser::reset() {
  scanned_ = 0;
  lineStart_ = 0;
}

void RequestParser::release() {
  constexpr std::size_t keptPathBytes = 1024;
  // A request path that was decoded points into this string, so it must no longer be in use.
  if (path_.capacity() > keptPathBytes) std::string().swap(path_);
}

ParseResult RequestParser::parse(char* data, std::size_t size, Request& request, HeadInfo& info) {
  // Search for the empty line that ends the head, from where the last call
  // stopped. A line ends with LF, with or without CR before it.
  std::size_t limit = size < maxHeadBytes ? size : maxHeadBytes;
  for (std::size_t i = scanned_; i < limit; ++i) {
    if (data[i] != '\n') continue;
    std::size_t lineEnd = i;
    // This looks back into the buffer instead of keeping state, so a CR at the end of one call's
    // bytes still pairs with an LF that arrives in the next.
    if (lineEnd > lineStart_ && data[lineEnd - 1] == '\r') --lineEnd;
    // An empty first line ends the head too; parseHead() then refuses it, finding no spaces in it.
    if (lineEnd == lineStart_) {
      scanned_ = i + 1;
      return parseHead(data, i + 1, request, info);
    }
    lineStart_ = i + 1;
  }
  scanned_ = limit;
  // Bytes behind a finished head don't count against the limit, since the loop has returned by
  // then. Exactly maxHeadBytes without an end still asks for more; one byte beyond breaks.
  if (size > maxHeadBytes) return {ParseStatus::broken, Refusal::headTooLarge};
  return {ParseStatus::needMore, Refusal::none};
}

ParseResult RequestParser::parseHead(char* data, std::size_t size, Request& r, HeadInfo& info) {
  auto fail = [](Refusal why) { return ParseResult{ParseStatus::broken, why}; };
  info = HeadInfo{};
  info.length = size;
  // The Request may still hold the last head's views. Its body and remoteAddr are not touched
  // here.
  r.method = r.target = r.path = r.rawQuery = r.scheme = r.authority = r.host = {};
  r.hasQuery = false;
  r.major = r.minor = 1;
  r.headers.clear();
  r.transferEncoding.clear();

  // Cut the head into lines; the last line is the empty one.
  std::size_t pos = 0;
  // There is no bounds check: the search stops because parse() passes a size that ends just behind
  // an LF.
  auto nextLine = [&](string_view& line) {
    std::size_t start = pos;
    while (data[pos] != '\n') ++pos;
    std::size_t end = pos++;
    if (end > start && data[end - 1] == '\r') --end;
    line = string_view(data + start, end - start);
  };

  string_view line;
  nextLine(line);
  std::size_t sp1 = line.find(' ');
  // The line is cut at its first two spaces, so a third one ends up in the version and fails
  // there.
  std::size_t sp2 = sp1 == string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == string_view::npos) return fail(Refusal::badRequest);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  string_view version = line.substr(sp2 + 1);
  if (!isToken(r.method) || !parseVersion(version, r.major, r.minor)) return fail(Refusal::badRequest);
  string_view rawPath;
  if (!splitTarget(r.target, r.method, r, rawPath)) return fail(Refusal::badRequest);
  if (rawPath.find('%') == string_view::npos) {
    r.path = rawPath;
  } else {
    if (!decodePath(rawPath, path_)) return fail(Refusal::badRequest);
    r.path = path_;
  }

  // Read every field first; the checks below run in the order of precedence.
  bool badName = false, badValue = false, hostSeen = false, hostTwice = false, badHost = false;
  int transferFields = 0;
  bool transferChunked = false;
  bool lengthSeen = false, badLength = false;
  string_view firstLength;
  bool badExpect = false;
  string_view fieldHost;
  bool anyField = false;
  while (pos < size) {
    nextLine(line);
    if (line.empty()) break;
    anyField = true;
    // A folded line is refused at once, ahead of any fault noted so far, as is a line without a
    // colon or name.
    if (line.front() == ' ' || line.front() == '\t') return fail(Refusal::badRequest);
    std::size_t colon = line.find(':');
    if (colon == string_view::npos || colon == 0) return fail(Refusal::badRequest);
    char* name = const_cast<char*>(line.data());
    string_view key(name, colon);
    string_view value = trimBlanks(line.substr(colon + 1));
    if (!isToken(key)) {
      badName = true;
      continue;
    }
    // The key views these same bytes, so it now reads "Content-Length" for "content-length" and
    // the comparisons below can be exact.
    ascii::canonicalise(name, colon);
    if (hasControl(value)) badValue = true;
    if (key == "Host") {
      if (hostSeen) hostTwice = true;
      hostSeen = true;
      fieldHost = value;
      // An empty value passes, and the Host field still counts as seen.
      for (char c : value)
        if (!isHostChar(static_cast<unsigned char>(c))) badHost = true;
      continue;
    }
    if (key == "Transfer-Encoding") {
      ++transferFields;
      // The whole value must be "chunked"; "gzip, chunked" doesn't match and leads to a refusal
      // from HTTP/1.1 on.
      transferChunked = ascii::equalFold(value, "chunked");
      if (transferChunked) r.transferEncoding.assign(1, value);
    } else if (key == "Content-Length") {
      std::int64_t n = 0;
      if (!parseLength(value, n)) badLength = true;
      if (!lengthSeen) {
        firstLength = value;
        info.contentLength = n;
      } else if (value != firstLength) {
        badLength = true;
      }
      lengthSeen = true;
    } else if (key == "Connection") {
      // The flags add up over repeated Connection fields, and both may be set.
      if (ascii::hasToken(value, "close")) info.close = true;
      if (ascii::hasToken(value, "keep-alive")) info.keepAlive = true;
    } else if (key == "Expect") {
      if (ascii::equalFold(value, "100-continue")) info.expectContinue = true;
      else if (!value.empty()) badExpect = true;
    }
    r.headers.add({key, value});
  }

  if (hostTwice) return fail(Refusal::badRequest);
  // The HTTP/2 preface: "PRI * HTTP/2.0" and at once the empty line.
  info.preface = !anyField && r.method == "PRI" && r.target == "*" && version == "HTTP/2.0";
  bool http11 = r.major > 1 || (r.major == 1 && r.minor >= 1);
  if (http11 && transferFields > 0) {
    // This runs before the version check, so an HTTP/2.0 request with an unsupported coding is
    // answered with 501, not 505.
    if (transferFields != 1 || !transferChunked) return fail(Refusal::transferEncoding);
    info.chunked = true;
    info.lengthAndChunked = lengthSeen;
  } else {
    info.ignoredEncoding = transferFields > 0;
    // The field loop may have stored "chunked" for an HTTP/1.0 request, whose body is framed by
    // its length alone.
    r.transferEncoding.clear();
  }
  // A bad length is refused even when chunked coding would override it.
  if (badLength) return fail(Refusal::badRequest);
  if (r.major != 1 && !info.preface) return fail(Refusal::protocolVersion);
  // HTTP/1.0 requests may omit Host, and so may CONNECT.
  if (http11 && !hostSeen && r.method != "CONNECT" && !info.preface) return fail(Refusal::missingHost);
  if (badHost) return fail(Refusal::malformedHost);
  if (badName) return fail(Refusal::invalidHeaderName);
  if (badValue) return fail(Refusal::invalidHeaderValue);
  if (badExpect) return fail(Refusal::expectationFailed);

  // The host from the target wins over the Host field, which fills in when the target gave none.
  if (r.host.empty()) r.host = fieldHost;
  // Chunked coding frames the body, so a length sent beside it is dropped; lengthAndChunked still
  // records it for decideFate().
  if (info.chunked) info.contentLength = 0;
  // The interim answer is only for a body that an HTTP/1.1 client holds back.
  bool hasBody = info.chunked || info.contentLength > 0;
  if (!http11 || !hasBody) info.expectContinue = false;
  return {ParseStatus::complete, Refusal::none};
}

}  // namespace stile::http
