/*
 * Guesses a media type from at most the first 512 bytes, by tests in a fixed order where the first
 * match wins. Markup is looked for behind leading white space, the binary signatures at the very
 * first byte, and a scan for binary bytes decides the rest.
 */
#include "http/content_type.hpp"

#include "http/ascii.hpp"

namespace stile::http {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii::equalFold(s.substr(0, prefix.size()), prefix);
}

// A byte that does not occur in text.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) fall in the gaps. Bytes from 0x80
  // up pass too, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view detectContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  static constexpr std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : htmlTags) {
    if (!startsWithFold(text, tag)) continue;
    // A tag must end here to count: "<p>" matches "<P", but "<pre>" does not, since "r" follows.
    // The comment opener needs no such end.
    if (tag == "<!--" || text.size() == tag.size()) return "text/html; charset=utf-8";
    char next = text[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  // An empty body has nothing to find here and comes out as plain text.
  for (char c : head)
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace stile::http
