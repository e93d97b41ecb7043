#pragma once

#include <exception>
#include <memory>
#include <string>

namespace stile {

// The exception a handler raises for a failure it does not answer itself. It
// captures the call trace where it is made, so the recovery layer can report
// where it was raised.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text);
  ~Panic() override;
  Panic(const Panic&);
  Panic& operator=(const Panic&);

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

  // The call trace of the raising, innermost frame first, as report text:
  // each entry "file:line (0xaddr)\n", then "\tname: source line\n" when the
  // source file can be read.
  std::string trace() const;

  struct Frames;

 private:
  std::string text_;
  std::shared_ptr<const Frames> frames_;
};

}  // namespace stile
