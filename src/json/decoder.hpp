#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace stile::json {

enum class Status { needMore, done, failed, tooLarge };

// Reads the first JSON value of a body, fed piece by piece as it arrives, into
// a record of string fields. Nothing recurses on input: nesting is tracked on
// an explicit stack, up to 10000 levels. The fields are filled only once the
// whole first value has been read and verified.
class Decoder {
 public:
  static constexpr std::size_t maxDepth = 10000;

  // The fields must outlive the decoder. At most maxBytes bytes are held: a
  // first value that has not ended within them gives tooLarge.
  Decoder(std::span<const Field> fields, std::size_t maxBytes);

  // Takes the next bytes. Returns needMore while the first value is not
  // complete, done once it is (the fields are then filled and later bytes are
  // ignored), failed or tooLarge when it can never be.
  Status feed(std::string_view bytes);

  // Marks the end of the input: returns done when the first value is complete
  // (a top-level null may end here), else failed.
  Status finish();

  // The reason of a failure, for the record; never shown to a client.
  const std::string& error() const { return error_; }

 private:
  // Implementation state goes here.
  std::string error_;
};

}  // namespace stile::json
