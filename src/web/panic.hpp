#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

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

  // The call trace of the raising, innermost frame first, out to the start of
  // the thread, as report text: each entry "file:line (0xaddr)\n", then
  // "\tname: source line\n" when the source file can be read. A frame without
  // a known source file gives "???:0 (0xaddr)\n" alone.
  std::string trace() const;

  struct Frames;

 private:
  std::string text_;
  std::shared_ptr<const Frames> frames_;
};

// The short name of a demangled function name: the parameter list and any
// template arguments dropped, then everything up to the last "::", so
// "(anonymous namespace)::login(stile::Context&)" gives "login". An empty
// name gives "???".
std::string shortFunctionName(std::string_view demangled);

}  // namespace stile
