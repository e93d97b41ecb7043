#include "web/panic.hpp"

#include <boost/stacktrace.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace stile {

struct Panic::Frames {
  boost::stacktrace::stacktrace trace;
};

namespace {

// The source file read last, kept so that the frames of one file cost one
// read; another file replaces it.
class SourceCache {
 public:
  // Appends "\t<name>: <trimmed line>\n" when the file can be read; the line
  // text is "???" when the number lies outside the file.
  bool appendLine(const std::string& path, std::size_t line, std::string_view name, std::string& out) {
    std::lock_guard lock(mutex_);
    if (path != path_ || !loaded_) load(path);
    if (!readable_) return false;
    std::string_view text = "???";
    // Lines are split at each line feed, so a file has one line more than it
    // has line feeds.
    if (line >= 1 && line <= starts_.size()) {
      std::size_t begin = starts_[line - 1];
      std::size_t end = line < starts_.size() ? starts_[line] - 1 : content_.size();
      text = trim(std::string_view(content_).substr(begin, end - begin));
    }
    out += '\t';
    out += name;
    out += ": ";
    out += text;
    out += '\n';
    return true;
  }

 private:
  static std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\v\f\r";
    auto b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
  }

  void load(const std::string& path) {
    path_ = path;
    loaded_ = true;
    readable_ = false;
    content_.clear();
    starts_.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        content_.clear();
        return;
      }
      if (n == 0) break;
      content_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    readable_ = true;
    starts_.push_back(0);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      if (content_[i] == '\n') starts_.push_back(i + 1);
    }
  }

  std::mutex mutex_;
  std::string path_;
  bool loaded_ = false;
  bool readable_ = false;
  std::string content_;
  std::vector<std::size_t> starts_;
};

SourceCache& sourceCache() {
  static SourceCache cache;
  return cache;
}

// Frames of the capture itself: the stacktrace machinery and Panic's
// constructor, which stand before the frame that raised.
bool isCaptureFrame(std::string_view name) {
  return name.starts_with("boost::stacktrace::") || name.starts_with("stile::Panic::Panic");
}

}  // namespace

Panic::Panic(std::string text)
    : text_(std::move(text)) {
  // Taken here, in the constructor's own frame, which trace() leaves out.
  boost::stacktrace::stacktrace captured;
  frames_ = std::make_shared<const Frames>(Frames{std::move(captured)});
}

Panic::~Panic() = default;
Panic::Panic(const Panic&) = default;
Panic& Panic::operator=(const Panic&) = default;

std::string Panic::trace() const {
  std::string out;
  const auto& frames = frames_->trace.as_vector();
  std::size_t i = 0;
  while (i < frames.size() && isCaptureFrame(frames[i].name())) ++i;
  for (; i < frames.size(); ++i) {
    auto address = reinterpret_cast<std::uintptr_t>(frames[i].address());
    // Each recorded address is where a call returns to; the call itself, and
    // so its line, lies one byte before it.
    boost::stacktrace::frame call(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address ? address - 1 : 0));
    std::string file = call.source_file();
    std::size_t line = call.source_line();
    if (file.empty()) {
      fmt::format_to(std::back_inserter(out), "???:0 (0x{:x})\n", address);
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{}:{} (0x{:x})\n", file, line, address);
    sourceCache().appendLine(file, line, shortFunctionName(call.name()), out);
  }
  return out;
}

std::string shortFunctionName(std::string_view name) {
  // Trailing qualifiers after the parameter list (" const", "&") go first.
  auto close = name.rfind(')');
  if (close != std::string_view::npos && name.find("::", close) == std::string_view::npos) {
    // Walk back to the parenthesis that opens the parameter list.
    int depth = 0;
    std::size_t i = close + 1;
    while (i-- > 0) {
      if (name[i] == ')') ++depth;
      else if (name[i] == '(' && --depth == 0) break;
    }
    if (i != static_cast<std::size_t>(-1) && i > 0) name = name.substr(0, i);
  }
  // Drop template argument lists, keeping the rest of the name.
  std::string plain;
  plain.reserve(name.size());
  int angle = 0;
  for (char ch : name) {
    if (ch == '<') ++angle;
    else if (ch == '>' && angle > 0) --angle;
    else if (angle == 0) plain += ch;
  }
  auto colons = plain.rfind("::");
  if (colons != std::string::npos) plain.erase(0, colons + 2);
  // A template function's name still carries its return type in front.
  auto blank = plain.rfind(' ');
  if (blank != std::string::npos) plain.erase(0, blank + 1);
  if (plain.empty()) return "???";
  return plain;
}

}  // namespace stile
