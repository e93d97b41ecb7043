#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace stile {

// The web layer: its own chain of layers, the route table and the fallback
// answers. Set up once, then only read while serving.
class Engine {
 public:
  // Announces the debug-mode warnings and makes an engine with the
  // request-logging layer (standard output) and the recovery layer (standard
  // error) in its own chain.
  static std::unique_ptr<Engine> makeDefault();

  // Appends layers to the engine's own chain.
  void use(Handler* layer);

  // Registers a route: the path is joined to the base path "/" and bound to
  // the engine's chain followed by the handlers. Writes the route line in
  // debug mode.
  void handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers);
  void POST(std::string_view path, std::vector<HandlerFunc> handlers) { handle("POST", path, std::move(handlers)); }

  // Serves HTTP on addr until serving fails; returns the error's text.
  std::string run(std::string_view addr);

  // The entry the HTTP server calls for each request.
  void serveHTTP(http::ResponseWriter& writer, http::Request& request);

  struct Impl;
  ~Engine();

 private:
  Engine();
  std::unique_ptr<Impl> impl_;
};

}  // namespace stile
