#include "web/recovery.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "http/console.hpp"
#include "text/quote.hpp"
#include "web/panic.hpp"

namespace stile {
namespace {

// Credentials never reach the report.
bool masked(std::string_view name) {
  return name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie";
}

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The error logger's lock: one report at a time is built and written.
std::mutex errorLoggerLock;

// The error logger: two line feeds and red in front, then the date and time
// of the write; each report in one write to standard error.
void logError(std::string_view report) {
  std::string out = "\n\n\x1b[31m";
  out += localTime("%Y/%m/%d %H:%M:%S ");
  out += report;
  out += '\n';
  http::writeErr(out);
}

}  // namespace

void appendRequestDump(const http::Request& r, std::string& out) {
  // The target and the values come from the client: their control characters
  // are escaped. Header names are tokens and need nothing.
  out.append(r.method).append(" ");
  text::appendEscapedControls(r.target, out);
  out.append(" HTTP/").append(std::to_string(r.major)).append(".").append(std::to_string(r.minor)).append("\r\n");
  bool httpURL = r.target.starts_with("http://") || r.target.starts_with("https://");
  if (!r.host.empty() && !httpURL) {
    out += "Host: ";
    text::appendEscapedControls(r.host, out);
    out += "\r\n";
  }
  if (!r.transferEncoding.empty()) {
    out += "Transfer-Encoding: ";
    for (std::size_t i = 0; i < r.transferEncoding.size(); ++i) {
      if (i > 0) out += ',';
      text::appendEscapedControls(r.transferEncoding[i], out);
    }
    out += "\r\n";
  }
  std::vector<const http::HeaderField*> fields;
  fields.reserve(r.headers.fields().size());
  for (const auto& f : r.headers.fields()) {
    if (f.name == "Host" || f.name == "Transfer-Encoding" || f.name == "Trailer") continue;
    fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const http::HeaderField* a, const http::HeaderField* b) { return a->name < b->name; });
  for (const auto* f : fields) {
    out.append(f->name).append(": ");
    text::appendEscapedControls(masked(f->name) ? std::string_view("*") : f->value, out);
    out += "\r\n";
  }
  out += "\r\n";
}

std::string recoveryReport(Mode m, std::string_view time, std::string_view dump, std::string_view text,
                           std::string_view trace) {
  std::string out = "[Recovery] ";
  out.append(time).append(" panic recovered:\n");
  if (m == Mode::debug) out.append(dump).append("\n");
  out.append(text).append("\n").append(trace).append("\x1b[0m");
  return out;
}

void Recovery::handle(Context& c) {
  std::optional<Panic> panic;
  std::string text;
  try {
    c.next();
    return;
  } catch (const Panic& p) {
    panic = p;  // shares the captured frames
  } catch (const std::exception& e) {
    // Raised without a Panic, so without a trace of where.
    text = e.what();
  }
  {
    std::lock_guard guard(errorLoggerLock);
    std::string trace;
    if (panic) {
      text = panic->text();
      trace = panic->trace();
    }
    std::string dump;
    if (debugMode()) appendRequestDump(c.request, dump);
    logError(recoveryReport(mode(), localTime("%Y/%m/%d - %H:%M:%S"), dump, text, trace));
  }
  c.abortWithStatus(500);
}

}  // namespace stile
