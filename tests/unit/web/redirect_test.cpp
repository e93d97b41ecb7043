#include "web/redirect.hpp"

#include <gtest/gtest.h>

#include "unit/web/fakes.hpp"

namespace stile {
namespace {

TEST(WebCleanPath, Lexical) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},           {".", "."},           {"/", "/"},         {"//", "/"},
      {"/api", "/api"},    {"/api/", "/api"},    {"//a//b//", "/a/b"}, {"/./a/.", "/a"},
      {"/a/b/../c", "/a/c"}, {"/..", "/"},       {"/../a", "/a"},    {"/a/..", "/"},
      {"a/..", "."},       {"..", ".."},         {"../a", "../a"},   {"../../a/..", "../.."},
      {"a/../../b", "../b"}, {"api", "api"},     {"a//b/./c/", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

struct RedirectCase {
  const char* prefix;  // nullptr: no header
  bool hasQuery;
  std::string_view rawQuery;
  std::string_view newPath, target, location;
};

TEST(WebRedirect, ForwardedPrefixAndQuery) {
  RedirectCase cases[] = {
      {nullptr, false, "", "/login", "/login", "/login"},
      {nullptr, true, "a=1", "/login", "/login?a=1", "/login?a=1"},
      {nullptr, true, "", "/login", "/login?", "/login?"},
      {nullptr, true, "a=//b/../c", "/login", "/login?a=//b/../c", "/login?a=//b/../c"},
      {nullptr, true, "q=\xc3\xa9", "/login", "/login?q=\xc3\xa9", "/login?q=%c3%a9"},
      {"", false, "", "/login", "/login", "/login"},
      {"/api", false, "", "/api//login", "/api//login", "/api/login"},
      {"/api", true, "x=1", "/api//login", "/api//login?x=1", "/api/login?x=1"},
      {"/", false, "", "///login", "///login", "/login"},
      {".", false, "", "/login", "/login", "/login"},
      {"/a/b/../c//", false, "", "/a/c//login", "/a/c//login", "/a/c/login"},
      {"//x//y", false, "", "/x/y//login", "/x/y//login", "/x/y/login"},
      {"/ap i<x>_~", false, "", "/apix//login", "/apix//login", "/apix/login"},
      {"/v1.2/x", false, "", "/v12/x//login", "/v12/x//login", "/v12/x/login"},
      {"/a/\xc3\xa9/b", false, "", "/a/b//login", "/a/b//login", "/a/b/login"},
      {"/\xc3\xa9", false, "", "///login", "///login", "/login"},
      {"/.%2F/x", false, "", "/2F/x//login", "/2F/x//login", "/2F/x/login"},
      // Not an absolute path once cleaned and filtered: no prefix.
      {"api", true, "k=v", "/login", "/login?k=v", "/login?k=v"},
      {"%%%", false, "", "/login", "/login", "/login"},
      {"../api", false, "", "/api//login", "/api//login", "/api/login"},  // the filter drops the dots
  };
  for (const auto& c : cases) {
    auto r = test::makeRequest("POST", "/login/");
    if (c.prefix) r.headers.add({"X-Forwarded-Prefix", c.prefix});
    r.hasQuery = c.hasQuery;
    r.rawQuery = c.rawQuery;
    Redirect got = trailingSlashRedirect(r, "/login");
    std::string label = std::string(c.prefix ? c.prefix : "(none)") + " ?" + std::string(c.rawQuery);
    EXPECT_EQ(got.newPath, c.newPath) << label;
    EXPECT_EQ(got.target, c.target) << label;
    EXPECT_EQ(got.location, c.location) << label;
  }
}

TEST(WebRedirect, FirstPrefixHeaderCounts) {
  auto r = test::makeRequest("POST", "/login/");
  r.headers.add({"X-Forwarded-Prefix", "/one"});
  r.headers.add({"X-Forwarded-Prefix", "/two"});
  EXPECT_EQ(trailingSlashRedirect(r, "/login").location, "/one/login");
}

// The scheme and host come back; the user information does not.
TEST(WebRedirect, AbsoluteURLKeepsSchemeAndHost) {
  auto r = test::makeRequest("POST", "/login/");
  r.target = "http://user:secret@h.example:8080/login/?x=\xff";
  r.scheme = "http";
  r.authority = "user:secret@h.example:8080";
  r.host = "h.example:8080";
  r.hasQuery = true;
  r.rawQuery = "x=\xff";
  r.headers.add({"X-Forwarded-Prefix", "/api"});
  Redirect got = trailingSlashRedirect(r, "/login");
  EXPECT_EQ(got.newPath, "/api//login");
  EXPECT_EQ(got.target, "http://h.example:8080/api//login?x=\xff");
  EXPECT_EQ(got.location, "http://h.example:8080/api//login?x=%ff");
}

}  // namespace
}  // namespace stile
