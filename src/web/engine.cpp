/*
 * Matches each request to a route and runs that route's chain of handlers over a Context. Routes
 * are tried in the order of registration. A request with one extra trailing slash is redirected,
 * and one that fits no route runs the engine's own chain with status 404. Chains hold bare
 * pointers, so every handler must outlive the engine's use of it.
 */
#include "web/engine.hpp"

#include <boost/stacktrace.hpp>

#include <fmt/format.h>

#include "http/console.hpp"
#include "http/server.hpp"
#include "text/quote.hpp"
#include "web/logger.hpp"
#include "web/mode.hpp"
#include "web/panic.hpp"
#include "web/recovery.hpp"
#include "web/redirect.hpp"

namespace stile {
namespace {

// A plain function as a handler of a chain, named after the function.
class FuncHandler : public Handler {
 public:
  // The name is looked up once and stored, since name() returns a view into it.
  explicit FuncHandler(HandlerFunc fn)
      : fn_(fn), name_(shortFunctionName(boost::stacktrace::frame(fn).name())) {}
  void handle(Context& c) override { fn_(c); }
  std::string_view name() const override { return name_; }

 private:
  HandlerFunc fn_;
  std::string name_;
};

struct Route {
  std::string method;
  std::string path;
  std::vector<Handler*> chain;
};

// Puts exactly one slash at the joint when the base has at most one: "/" with "users" or "/users"
// gives "/users". An empty relative path leaves the base as it is.
std::string joinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  if (out.ends_with('/')) out.pop_back();
  if (!relative.starts_with('/')) out += '/';
  out += relative;
  return out;
}

constexpr std::string_view notFoundBody = "404 page not found";

}  // namespace

struct Engine::Impl {
  // Keeps alive the handlers the engine makes itself; layers passed to use() stay with the caller.
  std::vector<std::unique_ptr<Handler>> owned;
  std::vector<Handler*> chain;  // the engine's own chain, also the fallback chain
  std::vector<Route> routes;
  std::string basePath = "/";
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

std::unique_ptr<Engine> Engine::makeDefault() {
  debugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  debugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport " +
      std::string(modeVariable) +
      "=release\n"
      " - using code:\tstile::setMode(stile::Mode::release)\n\n");
  std::unique_ptr<Engine> e(new Engine());
  auto logger = std::make_unique<Logger>(Logger::colourWanted());
  auto recovery = std::make_unique<Recovery>();
  e->use(logger.get());
  e->use(recovery.get());
  // Moving the pointer leaves the layer at the same address, so the chain's entry stays valid.
  e->impl_->owned.push_back(std::move(logger));
  e->impl_->owned.push_back(std::move(recovery));
  return e;
}

void Engine::use(Handler* layer) { impl_->chain.push_back(layer); }

void Engine::handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers) {
  Route route;
  route.method = method;
  route.path = joinPaths(impl_->basePath, path);
  // A copy: layers added by a later use() do not reach this route, though they do join the
  // fallback chain.
  route.chain = impl_->chain;
  for (HandlerFunc fn : handlers) {
    impl_->owned.push_back(std::make_unique<FuncHandler>(fn));
    route.chain.push_back(impl_->owned.back().get());
  }
  if (debugMode()) {
    std::string_view name = route.chain.empty() ? "???" : route.chain.back()->name();
    debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", route.method, route.path, name,
                           route.chain.size()));
  }
  impl_->routes.push_back(std::move(route));
}

std::string Engine::run(std::string_view addr) {
  debugPrint(fmt::format("Listening and serving HTTP on {}\n", addr));
  std::string err = http::listenAndServe(
      addr, [this](http::ResponseWriter& w, http::Request& r) { serveHTTP(w, r); });
  // The caller gets the error in any mode; standard error gets it only in debug mode.
  if (debugMode() && !err.empty()) {
    std::string line(debugPrefix);
    line.append("[ERROR] ").append(err).append("\n");
    http::writeErr(line);
  }
  return err;
}

void Engine::serveHTTP(http::ResponseWriter& writer, http::Request& request) {
  for (const Route& route : impl_->routes) {
    if (request.method != route.method) continue;
    if (request.path == route.path) {
      Context c(writer, request, route.chain);
      c.next();
      // Sends the header for a chain that wrote nothing.
      c.writeHeaderNow();
      return;
    }
    // For the route "/a" this accepts "/a/" but not "/a/b". A route that itself ends in a slash is
    // left out, so "/a" is not sent on to "/a/".
    if (!route.path.ends_with('/') && request.path.size() == route.path.size() + 1 &&
        request.path.starts_with(route.path) && request.path.back() == '/') {
      Redirect r = trailingSlashRedirect(request, route.path);
      // Both come from the client: their control characters are escaped.
      debugPrint(fmt::format("redirecting request {}: {} --> {}", 307, text::escapeControls(r.newPath),
                             text::escapeControls(r.target)));
      // Answered on the writer directly, without a Context, so no layer of the chain runs for a
      // redirect.
      writer.header().set("Location", r.location);
      writer.writeHeader(307);
      return;
    }
  }
  Context c(writer, request, impl_->chain);
  // Set before the chain runs, so that its layers already see 404.
  c.status(404);
  c.next();
  // Must come before the write, which sends the header if it has not gone yet.
  writer.header().set("Content-Type", "text/plain");
  c.write(notFoundBody);
}

}  // namespace stile
