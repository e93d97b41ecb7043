#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "web/context.hpp"
#include "web/mode.hpp"

namespace stile {

// Appends the request as received, without its body: the request line, the
// Host line, the Transfer-Encoding line, the other fields sorted by name
// (several values of one name in the order received), and an empty line, each
// ended by "\r\n". The values of Authorization, Proxy-Authorization and
// Cookie are shown as "*"; in the target and every value control characters
// are escaped as text::escapeControls does.
void appendRequestDump(const http::Request& request, std::string& out);

// The report of a recovered exception for the mode: in debug mode with the
// request dump, in the others without it. It ends with the reset code.
std::string recoveryReport(Mode m, std::string_view time, std::string_view dump,
                           std::string_view text, std::string_view trace);

// The recovery layer: catches what the rest of the chain raises, reports it
// on standard error and answers 500 with no body.
class Recovery : public Handler {
 public:
  void handle(Context& c) override;
  std::string_view name() const override { return "Recovery"; }
};

}  // namespace stile
