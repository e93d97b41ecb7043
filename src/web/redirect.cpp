/*
 * Cleans paths lexically and works out where a trailing-slash redirect leads. The forwarded prefix
 * is cleaned, filtered and put before the route's path; that joined path feeds the target, and the
 * Location is then cleaned from it or, for an absolute URL, only escaped. Nothing touches the file
 * system or keeps state.
 */
#include "web/redirect.hpp"

#include <vector>

namespace stile {
namespace {

// Other characters are dropped and do not reject the prefix: "/a.b" becomes "/ab".
bool allowedInPrefix(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
         ch == '-';
}

// Bytes of 0x80 or more as "%" and two lower-case hexadecimal digits.
std::string escapeNonASCII(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass as
    // ASCII.
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  // Where ".." may no longer pop: after the root, or after leading ".." of a
  // relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    i = end;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > floor) {
        // Pop the last segment and the slash before it.
        auto slash = out.rfind('/');
        // The first segment has no slash of its own to remove: "/a" returns to "/", and "a" to the
        // empty text that ends as ".".
        if (slash == std::string::npos || slash < floor) {
          out.resize(floor);
        } else {
          out.resize(slash == 0 && rooted ? 1 : slash);
        }
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot resolve, and the raised floor protects it:
        // "../../a/.." gives "../..".
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += seg;
  }
  if (out.empty()) return ".";
  return out;
}

Redirect trailingSlashRedirect(const http::Request& r, std::string_view routePath) {
  std::string prefix;
  std::string cleaned = cleanPath(r.headers.get("X-Forwarded-Prefix"));
  if (cleaned != ".") {
    for (char ch : cleaned) {
      if (!allowedInPrefix(ch)) continue;
      // Dropped characters can bring slashes together: "/a/_/b" would become "/a//b" without this
      // check.
      if (ch == '/' && !prefix.empty() && prefix.back() == '/') continue;
      prefix += ch;
    }
    // Only an absolute path can stand in front of the route's path.
    if (!prefix.starts_with('/')) prefix.clear();
  }

  Redirect out;
  // The route's path brings its own slash, so "/api" and "/login" give "/api//login"; only the
  // Location below is cleaned to "/api/login".
  out.newPath = prefix.empty() ? std::string(routePath) : prefix + "/" + std::string(routePath);
  std::string local = out.newPath;
  // Testing hasQuery and not the text keeps the bare "?" of "/login/?".
  if (r.hasQuery) local.append("?").append(r.rawQuery);
  if (!r.scheme.empty()) {
    out.target.append(r.scheme).append("://").append(r.host).append(local);
    out.location = escapeNonASCII(out.target);
  } else {
    out.target = local;
    std::size_t q = local.find('?');
    // Only the part before "?" is cleaned, so slashes and dots in the query stay as sent.
    std::string path = cleanPath(std::string_view(local).substr(0, q));
    if (q != std::string::npos) path.append(local, q);
    out.location = escapeNonASCII(path);
  }
  return out;
}

}  // namespace stile
