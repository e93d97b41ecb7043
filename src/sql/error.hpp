#pragma once

#include <string>
#include <utility>

namespace stile::sql {

// An error of the access layer or of a driver, carried up unchanged. A
// default-made Error means success.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : set_(true), text_(std::move(text)) {}

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }

 private:
  bool set_ = false;
  std::string text_;
};

}  // namespace stile::sql
