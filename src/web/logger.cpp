/*
 * Times each request around the rest of the chain and writes one aligned line for it, with a line
 * for each private error after it. The layer's handle() fills an entry of views, appendLogLine()
 * formats it into a buffer kept per thread, and the whole text goes out in one write. The date
 * text is also cached per thread, so neither cache needs a lock.
 */
#include "web/logger.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/console.hpp"
#include "text/quote.hpp"
#include "web/log_format.hpp"

namespace stile {
namespace {

// A status outside 200 to 499, 1xx included, gets the last colour.
std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

// The comparison is case-sensitive, so "get" falls through to the plain reset code.
std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

constexpr std::string_view reset = "\x1b[0m";

}  // namespace

void appendLogLine(const LogEntry& e, bool colour, std::string& out) {
  // With colour off all three codes are empty, so the appends below serve both cases and the
  // columns stay the same.
  std::string_view sc = colour ? statusColour(e.status) : "";
  std::string_view mc = colour ? methodColour(e.method) : "";
  std::string_view rc = colour ? reset : "";
  char num[16];

  out += logTag;
  out += ' ';
  out += e.time;
  out += " |";
  out += sc;
  out += ' ';
  int n = std::snprintf(num, sizeof num, "%3d", e.status);
  out.append(num, static_cast<std::size_t>(n));
  out += ' ';
  out += rc;
  out += "| ";
  appendPadded(latencyText(e.latency), 13, false, out);
  out += " | ";
  appendPadded(e.clientIP, 15, false, out);
  out += " |";
  out += mc;
  out += ' ';
  appendPadded(e.method, 7, true, out);
  out += ' ';
  out += rc;
  out += ' ';
  // An empty query adds no "?", so a target of "/login?" is logged as "/login".
  if (e.rawQuery.empty()) {
    text::appendQuoted(e.path, out);
  } else {
    std::string logged;
    logged.reserve(e.path.size() + 1 + e.rawQuery.size());
    logged.append(e.path).append("?").append(e.rawQuery);
    text::appendQuoted(logged, out);
  }
  out += '\n';
  int number = 0;
  for (const auto& err : e.errors) {
    // Numbers count private errors only: a public error followed by two private ones gives #01 and
    // #02.
    if (err.kind != ErrorKind::privateError) continue;
    n = std::snprintf(num, sizeof num, "Error #%02d: ", ++number);
    out.append(num, static_cast<std::size_t>(n));
    out += err.text;
    out += '\n';
  }
}

std::string_view logTime(std::time_t second) {
  // localtime_r takes a lock and reads the zone; once per second per thread
  // is enough.
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  if (second != cached) {
    std::tm tm{};
    localtime_r(&second, &tm);
    std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
    cached = second;
  }
  return text;
}

bool Logger::colourWanted() {
  const char* term = std::getenv("TERM");
  if (term && std::strcmp(term, "dumb") == 0) return false;
  termios attrs{};
  // tcgetattr fails on anything but a terminal, so output sent to a file or pipe stays plain.
  return tcgetattr(STDOUT_FILENO, &attrs) == 0;
}

void Logger::handle(Context& c) {
  auto start = std::chrono::steady_clock::now();
  std::string_view path = c.request.path;
  std::string_view rawQuery = c.request.rawQuery;

  // An exception passing through here skips everything below, so a line is written only when the
  // chain returns normally.
  c.next();

  // The steady clock measures the span, so setting the system time cannot distort it; the system
  // clock only gives the timestamp.
  auto latency = std::chrono::steady_clock::now() - start;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The entry holds a view of this string, so it needs a local that lives until the line is built.
  std::string ip = c.clientIP();

  LogEntry entry;
  entry.time = logTime(now);
  entry.status = c.statusCode();
  entry.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
  entry.clientIP = ip;
  entry.method = c.request.method;
  entry.path = path;
  entry.rawQuery = rawQuery;
  entry.errors = c.errors();

  thread_local std::string line;
  line.clear();
  appendLogLine(entry, colour_, line);
  http::writeOut(line);
  // clear() keeps the capacity, so one huge line would hold its memory for the thread's lifetime;
  // the swap gives it back.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace stile
