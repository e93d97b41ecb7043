#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace stile {

// The fixed text that begins every request log line.
inline constexpr std::string_view logTag = "[STILE]";

// What one request log line shows.
struct LogEntry {
  std::string_view time;  // the end instant, "YYYY/MM/DD - HH:MM:SS"
  int status = 0;
  std::chrono::nanoseconds latency{};
  std::string_view clientIP;
  std::string_view method;
  std::string_view path;      // decoded
  std::string_view rawQuery;  // undecoded, empty when none
  std::span<const RecordedError> errors;  // private errors only are shown
};

// Appends the request's log line and one "Error #NN: text" line for each
// private error. With colour off, no escape code is written.
void appendLogLine(const LogEntry& entry, bool colour, std::string& out);

// The local time of the second as "YYYY/MM/DD - HH:MM:SS". The text stays
// valid on the calling thread until the next call.
std::string_view logTime(std::time_t second);

// The request-logging layer: after the rest of the chain has returned, writes
// one line for the request to standard output in one write.
class Logger : public Handler {
 public:
  // Colours the status and the method when colour is true.
  explicit Logger(bool colour) : colour_(colour) {}
  // Whether lines are coloured: TERM is not "dumb" and standard output is a
  // terminal. Decided once, when the layer is made.
  static bool colourWanted();

  void handle(Context& c) override;
  std::string_view name() const override { return "Logger"; }

 private:
  bool colour_;
};

}  // namespace stile
