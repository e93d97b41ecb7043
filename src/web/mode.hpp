#pragma once

#include <string_view>

namespace stile {

enum class Mode { debug, release, test };

// The name of the environment variable that selects the mode.
inline constexpr std::string_view modeVariable = "STILE_MODE";

// The text that begins every debug line.
inline constexpr std::string_view debugPrefix = "[STILE-debug] ";

// Reads the mode variable once: unset or empty selects debug; "debug",
// "release" and "test" select themselves. Any other value raises a Panic
// that nothing handles: the process reports it on standard error and ends
// with exit status 2. Must be called first, before anything else starts.
void startMode();

// Selects the mode in code; like startMode(), only before serving starts.
void setMode(Mode m);

// The mode chosen by startMode() or setMode(); debug until either runs.
Mode mode();
inline bool debugMode() { return mode() == Mode::debug; }

// Writes "[STILE-debug] " and the text, plus a line end when the text has
// none, to standard output in one write; in debug mode only.
void debugPrint(std::string_view text);

}  // namespace stile
