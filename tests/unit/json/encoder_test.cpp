/*
 * Checks the text that encodeIndented writes for a list of named strings: layout, escaping and
 * appending to existing output. The encode helper gives it an empty string, so the tests can
 * compare complete results. The last test feeds the text to Decoder and expects the original
 * values back, which ties the two sides to the same rules.
 */
#include "json/encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/decoder.hpp"

namespace stile::json {
namespace {

using namespace std::string_literals;

std::string encode(std::span<const Field> fields) {
  std::string out;
  encodeIndented(fields, out);
  return out;
}

TEST(Encoder, LayoutOfTheRecords) {
  std::string name, password, uid, role;
  // The arrays hold pointers to the strings, so the values assigned further down show up without
  // building the fields again.
  const Field input[] = {{"name", &name}, {"password", &password}};
  const Field output[] = {{"uid", &uid}, {"name", &name}, {"password", &password}, {"role", &role}};

  EXPECT_EQ(encode(input), "{\n    \"name\": \"\",\n    \"password\": \"\"\n}");
  // The sizes pin down that no line feed follows the closing brace: 2 bytes for the opening line,
  // 16 for name, 19 for password and 1 for the brace make 38.
  EXPECT_EQ(encode(input).size(), 38u);
  EXPECT_EQ(encode(output), "{\n    \"uid\": \"\",\n    \"name\": \"\",\n    \"password\": \"\",\n    \"role\": \"\"\n}");
  EXPECT_EQ(encode(output).size(), 69u);

  uid = "1";
  name = "alice";
  password = "wonderland";
  role = "admin";
  EXPECT_EQ(encode(output),
            "{\n"
            "    \"uid\": \"1\",\n"
            "    \"name\": \"alice\",\n"
            "    \"password\": \"wonderland\",\n"
            "    \"role\": \"admin\"\n"
            "}");

  std::string out = "kept";
  encodeIndented(input, out);
  EXPECT_EQ(out, "kept{\n    \"name\": \"alice\",\n    \"password\": \"wonderland\"\n}") << "appends to out";
}

TEST(Encoder, EscapingTable) {
  struct Escape {
    std::string value;
    std::string written;
    const char* label;
  };
  const std::vector<Escape> escapes = {
      {"\"", R"(\")", "quotation mark"},
      {"\\", R"(\\)", "backslash"},
      {"\n\r\t", R"(\n\r\t)", "line feed, carriage return, tab"},
      {"\0"s, R"(\u0000)", "NUL"},
      {"\x01\b\x0B", R"(\u0001\u0008\u000b)", "other control bytes"},
      {"\f", R"(\u000c)", "form feed"},
      {"\x1F", R"(\u001f)", "0x1F"},
      {"a<b>c&d", R"(a\u003cb\u003ec\u0026d)", "markup characters"},
      {"/ \x7F ~ '", "/ \x7F ~ '", "solidus, DEL and other ASCII unchanged"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "multi-byte characters"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "U+FFFD itself"},
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "range edges"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)", "line and paragraph separators"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA", "their neighbours unchanged"},
      {"\xFF", R"(\ufffd)", "0xFF"},
      {"\x80", R"(\ufffd)", "stray continuation"},
      {"a\xC3", R"(a\ufffd)", "truncated at the end"},
      {"\xE2\x82" "A", R"(\ufffd\ufffdA)", "truncated before a letter"},
      {"\xF0\x9F\x98\xC3\xA9", "\\ufffd\\ufffd\\ufffd\xC3\xA9", "truncated before a character"},
      {"\xC0\xAF", R"(\ufffd\ufffd)", "overlong"},
      {"\xE0\x9F\xBF", R"(\ufffd\ufffd\ufffd)", "overlong three-byte"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", "encoded surrogate"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)", "above U+10FFFF"},
      {"\xF5\xFE", R"(\ufffd\ufffd)", "bytes F5 and above"},
  };
  for (const Escape& e : escapes) {
    SCOPED_TRACE(e.label);
    // A field needs a pointer to a string that can be written, and e is const, so the value is
    // copied first.
    std::string value = e.value;
    const Field field[] = {{"v", &value}};
    EXPECT_EQ(encode(field), "{\n    \"v\": \"" + e.written + "\"\n}");
  }
}

TEST(Encoder, DecoderReadsBackWhatItWrites) {
  // Both values must be valid UTF-8 for the round trip to hold, since a byte such as FF would come
  // back as U+FFFD. The s suffix keeps the text after the NUL.
  std::string name = "a\"b\\c\n\r\t\0\x1F<>&/\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xEF\xBF\xBD"s;
  std::string password = "p\xE2\x80\xA9";
  const Field fields[] = {{"name", &name}, {"password", &password}};
  const std::string body = encode(fields);

  std::string name2, password2;
  const Field back[] = {{"name", &name2}, {"password", &password2}};
  // The bound is exactly the encoded size, and feed alone must report done because the text ends
  // at the closing brace.
  Decoder decoder(back, body.size());
  ASSERT_EQ(decoder.feed(body), Status::done) << decoder.error();
  EXPECT_EQ(name2, name);
  EXPECT_EQ(password2, password);
}

}  // namespace
}  // namespace stile::json
