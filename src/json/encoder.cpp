#include "json/encoder.hpp"

#include <array>
#include <string_view>

#include "json/utf8.hpp"

namespace stile::json {

namespace {

// The ASCII bytes that a value may not carry as they are: the control bytes,
// the quotation mark and the backslash, and <, > and &, which are escaped so
// that an answer can never be taken for markup.
constexpr std::array<bool, 128> mustEscape = [] {
  std::array<bool, 128> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

void appendEscaped(std::string_view value, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  std::size_t plain = 0;  // start of the run of bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (!mustEscape[b]) {
        ++i;
        continue;
      }
      out.append(value.data() + plain, i - plain);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          static constexpr char digits[] = "0123456789abcdef";
          const char u[6] = {'\\', 'u', '0', '0', digits[b >> 4], digits[b & 0xF]};
          out.append(u, 6);
        }
      }
      plain = ++i;
      continue;
    }
    const std::size_t length = detail::validSequence(p + i, n - i);
    if (length == 0) {
      // One replacement for each byte that does not begin a well-formed
      // sequence; the next byte is read afresh.
      out.append(value.data() + plain, i - plain);
      out += "\\ufffd";
      plain = ++i;
      continue;
    }
    if (length == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      out.append(value.data() + plain, i - plain);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      plain = i;
      continue;
    }
    i += length;
  }
  out.append(value.data() + plain, n - plain);
}

}  // namespace

void encodeIndented(std::span<const Field> fields, std::string& out) {
  // "{\n" and "}", then per member four blanks, the quoted key, ": ", the
  // quoted value, a comma and a line feed (the last member has no comma).
  // Escapes may still grow the value.
  std::size_t size = 2;
  for (const Field& f : fields) size += 12 + f.key.size() + f.value->size();
  out.reserve(out.size() + size);

  out += "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += "    \"";
    out += fields[i].key;
    out += "\": \"";
    appendEscaped(*fields[i].value, out);
    out += i + 1 < fields.size() ? "\",\n" : "\"\n";
  }
  out += '}';
}

}  // namespace stile::json
