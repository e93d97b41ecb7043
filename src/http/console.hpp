#pragma once

#include <string_view>

namespace stile::http {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file or socket opened later takes one of their numbers and receives what is
// meant for standard output or error. Call it before anything else opens one.
void openStandardDescriptors();

// Writes text to standard output, unbuffered, as one whole: no other print to
// standard output comes between its bytes. A write cut short goes on with the
// rest, waiting first for room when the descriptor is non-blocking and full.
// Returns false when the write failed. A broken pipe ends the process by
// SIGPIPE, also when that signal was ignored at start.
bool writeOut(std::string_view text);

// The same for standard error.
bool writeErr(std::string_view text);

// The standard logger: writes "YYYY/MM/DD HH:MM:SS " (local time), the text and
// a line end to standard error, in one write, under the logger's lock.
void logLine(std::string_view text);

}  // namespace stile::http
