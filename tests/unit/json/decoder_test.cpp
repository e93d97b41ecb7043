/*
 * Checks a streaming JSON decoder that fills named strings from the first value of a body.
 * Expected results are Outcome values, and grind compares them with what decodePieces gets when it
 * hands the same body to fresh decoders in different cuts, so a result that depends on where a
 * piece ends shows up as a mismatch. The large table and the nesting, bound and long-value tests
 * take that path. Two tests drive Decoder directly, because they need a record that is not empty
 * at the start, calls made after the outcome, or other field keys.
 */
#include "json/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stile::json {
namespace {

using namespace std::string_literals;

// The defaulted comparison covers the status and both strings, so a failed decode that had already
// written a name does not equal an expected failure with empty strings.
struct Outcome {
  Status status;
  std::string name;
  std::string password;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a mismatch would be printed as the raw bytes of the object.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "{status " << static_cast<int>(o.status) << ", name \"" << o.name << "\", password \"" << o.password
            << "\"}";
}

// Well above the 300023 bytes that LongValuesAndNamesAcrossPieces builds, so that test meets piece
// boundaries only and not the size bound.
constexpr std::size_t bodyLimit = 1048576;

// Decodes the pieces in order into a fresh login record, ending the input if
// no outcome came before.
Outcome decodePieces(const std::vector<std::string_view>& pieces, std::size_t maxBytes = bodyLimit) {
  // Starting at needMore matters when pieces is empty, as in the byte-by-byte pass over an empty
  // body: the loop does not run and finish alone gives the outcome.
  Outcome o{Status::needMore, "", ""};
  // The fields point into o itself, so whatever the decoder writes is part of the returned
  // outcome, including a write that should not have happened.
  const Field fields[] = {{"name", &o.name}, {"password", &o.password}};
  Decoder decoder(fields, maxBytes);
  for (std::string_view piece : pieces) {
    o.status = decoder.feed(piece);
    // Pieces after the first outcome are not fed, so trailing bytes reach the decoder only when
    // they share a piece with the end of the value. Feeding after the outcome is covered by
    // OutcomeComesAtTheEndOfTheFirstValue.
    if (o.status != Status::needMore) break;
  }
  // The input is ended only while the outcome is open. A body such as "nul" needs this to turn
  // from needMore into failed.
  if (o.status == Status::needMore) o.status = decoder.finish();
  // Both failed and tooLarge must come with an error text, and so would a needMore left over after
  // finish.
  if (o.status != Status::done) {
    EXPECT_FALSE(decoder.error().empty());
  }
  return o;
}

// Checks that the body gives the same outcome whole, split in two at every
// byte (or at every step-th byte for long bodies), and fed byte by byte.
void grind(std::string_view body, const Outcome& want, std::size_t maxBytes = bodyLimit, std::size_t step = 1) {
  EXPECT_EQ(decodePieces({body}, maxBytes), want) << "whole";
  // The bound is inclusive and starts at 0, so with step 1 the first cut has an empty first piece
  // and the last an empty second one. An empty feed must therefore change nothing. For "{}" the
  // cuts are at 0, 1 and 2.
  for (std::size_t at = 0; at <= body.size(); at += step) {
    EXPECT_EQ(decodePieces({body.substr(0, at), body.substr(at)}, maxBytes), want) << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  // One-byte pieces put a boundary inside each escape, literal, number and multi-byte character at
  // once, where a single cut tests one place at a time. The views point into body, which has to
  // outlive the decode.
  for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  EXPECT_EQ(decodePieces(bytes, maxBytes), want) << "byte by byte";
}

// The body and the expected strings are std::string because some rows hold NUL bytes, which a
// plain C string could not carry. The label only names the row in failure output.
struct Case {
  std::string body;
  Status status;
  std::string name;
  std::string password;
  const char* label;
};

// U+FFFD in UTF-8. It must stay defined above cases: both are initialised at run time in order of
// definition, and the rows copy its value while the table is built.
const std::string fffd = "\xEF\xBF\xBD";

// Rows that fail expect empty strings even when a valid name came first, because nothing may be
// applied before the whole object is read. In a name, each byte that is not part of a valid UTF-8
// sequence becomes one U+FFFD: E2 82 before the quote gives two, while E2 C3 A9 gives one and then
// the intact character C3 A9. Literals such as "a\xFF" "b" are split because b is a hex digit and
// would otherwise join the escape, and the raw NUL row needs the s suffix to keep its length.
const std::vector<Case> cases = {
    // Top-level values.
    {"{}", Status::done, "", "", "empty object"},
    {"null", Status::done, "", "", "null"},
    {" \t\r\nnull", Status::done, "", "", "blanks before null"},
    {"nullx", Status::done, "", "", "null followed by other characters"},
    {"null{\"name\":\"a\"}", Status::done, "", "", "null followed by an object"},
    {"nul", Status::failed, "", "", "truncated null"},
    {"nulx", Status::failed, "", "", "misspelt null"},
    {"", Status::failed, "", "", "empty body"},
    {"  \n\r\t ", Status::failed, "", "", "blanks only"},
    {"[]", Status::failed, "", "", "top-level array"},
    {"\"a\"", Status::failed, "", "", "top-level string"},
    {"1", Status::failed, "", "", "top-level number"},
    {"-1", Status::failed, "", "", "top-level negative number"},
    {"true", Status::failed, "", "", "top-level true"},
    {"false", Status::failed, "", "", "top-level false"},
    {"\xEF\xBB\xBF{}", Status::failed, "", "", "byte-order mark"},
    {"\f{}", Status::failed, "", "", "form feed is not a blank"},
    {"\v{}", Status::failed, "", "", "vertical tab is not a blank"},
    {"\xC2\xA0{}", Status::failed, "", "", "no-break space is not a blank"},

    // The record object.
    {R"({"name":"alice","password":"secret"})", Status::done, "alice", "secret", "typical body"},
    {" \t\r\n{ \"name\" :\t\"a\"\n,\r\"password\" : \"b\" } ", Status::done, "a", "b", "blanks everywhere"},
    {R"({"name":"a"}{"name":"b"})", Status::done, "a", "", "second object ignored"},
    {"{\"name\":\"a\"} garbage \xFF\x01", Status::done, "a", "", "trailing bytes ignored"},
    {R"({"name":"a"}})", Status::done, "a", "", "extra brace ignored"},
    {R"({"NAME":"a","PASSWORD":"b"})", Status::done, "a", "b", "keys in capitals"},
    {R"({"nAmE":"a","PassWord":"b"})", Status::done, "a", "b", "keys in mixed case"},
    {R"({"pa\u017fsword":"x"})", Status::done, "", "x", "long s escaped"},
    {R"({"PA\u017FSWORD":"x"})", Status::done, "", "x", "long s in a capitalised key"},
    {"{\"pa\xC5\xBF\xC5\xBFword\":\"x\"}", Status::done, "", "x", "both s as raw long s"},
    {R"({"n\u0061m\u0045":"x"})", Status::done, "x", "", "escaped letters in a key"},
    {R"({"name ":"x"})", Status::done, "", "", "key with a blank"},
    {"{\"n\xC3\xA1me\":\"x\"}", Status::done, "", "", "key with an accented letter"},
    {R"({"nam":"x","names":"y"})", Status::done, "", "", "shorter and longer keys"},
    {R"({"name\u0000":"x"})", Status::done, "", "", "key with a NUL"},
    {R"({"pa\u212assword":"x"})", Status::done, "", "", "Kelvin sign is not an s"},
    {"{\"nam\xFF\":\"x\"}", Status::done, "", "", "key with an invalid byte"},
    {R"({"name":"a","name":"b"})", Status::done, "b", "", "duplicate keeps the later"},
    {R"({"name":"a","name":null})", Status::done, "a", "", "null after a string leaves it"},
    {R"({"name":null})", Status::done, "", "", "null leaves the field empty"},
    {R"({"name":"a","NAME":"b"})", Status::done, "b", "", "later capitals win"},
    {R"({"name":""})", Status::done, "", "", "empty string"},

    // A field's member of the wrong type.
    {R"({"name":1})", Status::failed, "", "", "name is a number"},
    {R"({"name":true})", Status::failed, "", "", "name is true"},
    {R"({"name":false})", Status::failed, "", "", "name is false"},
    {R"({"password":[]})", Status::failed, "", "", "password is an array"},
    {R"({"password":{}})", Status::failed, "", "", "password is an object"},
    {R"({"name":"a","name":1})", Status::failed, "", "", "wrong type after a string"},
    {R"({"password":["x"],"password":"y"})", Status::failed, "", "", "wrong type before a string"},
    {R"({"name":"a","password":nul})", Status::failed, "", "", "field with a broken null"},

    // Syntax errors anywhere leave the record untouched.
    {R"({"name":"a")", Status::failed, "", "", "ends after a member"},
    {R"({"name":"a",)", Status::failed, "", "", "ends after a comma"},
    {R"({"name":)", Status::failed, "", "", "ends after a colon"},
    {R"({"name":"a)", Status::failed, "", "", "ends inside a string"},
    {R"({"na)", Status::failed, "", "", "ends inside a key"},
    {"{", Status::failed, "", "", "ends after the brace"},
    {R"({"name":"a",})", Status::failed, "", "", "trailing comma in the object"},
    {R"({"x":[1,],"name":"a"})", Status::failed, "", "", "trailing comma in an array"},
    {R"({,"name":"a"})", Status::failed, "", "", "leading comma"},
    {"{'name':'a'}", Status::failed, "", "", "single quotes"},
    {R"({/*c*/"name":"a"})", Status::failed, "", "", "block comment"},
    {"{\"name\":\"a\"//c\n}", Status::failed, "", "", "line comment"},
    {R"({name:"a"})", Status::failed, "", "", "bare key"},
    {R"({"name" "a"})", Status::failed, "", "", "missing colon"},
    {R"({"x":1 "name":"a"})", Status::failed, "", "", "missing comma"},
    {R"({1:"a"})", Status::failed, "", "", "number as key"},
    {R"({"name":"a","x":[}]})", Status::failed, "", "", "brace closes an array"},
    {R"({"name":"a","x":{]})", Status::failed, "", "", "bracket closes an object"},
    {R"({"name":"a"])", Status::failed, "", "", "bracket closes the record"},

    // Ignored members: any well-formed value.
    {R"({"x":[1,-0.5e+10,2E-3,0,-0,10.25,1e5,true,false,null,"s",{"a":{"b":[[]]}}],"name":"a"})", Status::done,
     "a", "", "ignored values of every kind"},
    {R"({"x":{"name":"inner"},"name":"a"})", Status::done, "a", "", "nested name is not the field"},
    {"{\"x\":\"\xFF\xC0\",\"\xFE\":1,\"name\":\"a\"}", Status::done, "a", "", "invalid UTF-8 in ignored strings"},
    {"{\"x\":\"\x7F\",\"name\":\"a\"}", Status::done, "a", "", "DEL in an ignored string"},
    {R"({"x":01})", Status::failed, "", "", "leading zero"},
    {R"({"x":1.})", Status::failed, "", "", "no fraction digits"},
    {R"({"x":.5})", Status::failed, "", "", "no integer digits"},
    {R"({"x":-})", Status::failed, "", "", "lone minus"},
    {R"({"x":-a})", Status::failed, "", "", "minus without digits"},
    {R"({"x":+1})", Status::failed, "", "", "plus sign"},
    {R"({"x":1e})", Status::failed, "", "", "no exponent digits"},
    {R"({"x":1e+})", Status::failed, "", "", "no digits after the exponent sign"},
    {R"({"x":1.5.})", Status::failed, "", "", "second point"},
    {R"({"x":0x1})", Status::failed, "", "", "hexadecimal number"},
    {R"({"x":NaN})", Status::failed, "", "", "NaN"},
    {R"({"x":tru})", Status::failed, "", "", "short true"},
    {R"({"x":nulll})", Status::failed, "", "", "long null"},
    {R"({"x":True})", Status::failed, "", "", "capital literal"},
    {R"({"x":"\q"})", Status::failed, "", "", "bad escape in an ignored string"},
    {R"({"\q":1})", Status::failed, "", "", "bad escape in an ignored key"},
    {"{\"x\":\"\t\"}", Status::failed, "", "", "raw tab in an ignored string"},
    {R"({"x":[1 2]})", Status::failed, "", "", "missing comma in an array"},

    // Escapes.
    {R"({"name":"a\"b\\c\/d\b\f\n\r\t"})", Status::done, "a\"b\\c/d\b\f\n\r\t", "", "short escapes"},
    {R"({"name":"\u00e9\u00C9\u20aC"})", Status::done, "\xC3\xA9\xC3\x89\xE2\x82\xAC", "", "u-escapes of either case"},
    {R"({"name":"a\u0000b"})", Status::done, "a\0b"s, "", "u-escape of NUL"},
    {R"({"name":"\ud83d\ude00"})", Status::done, "\xF0\x9F\x98\x80", "", "surrogate pair"},
    {R"({"name":"\uD800\uDC00\uDBFF\uDFFF"})", Status::done, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "", "edge pairs"},
    {R"({"name":"\ud800"})", Status::done, fffd, "", "lone high surrogate"},
    {R"({"name":"\udc00"})", Status::done, fffd, "", "lone low surrogate"},
    {R"({"name":"\ud800x"})", Status::done, fffd + "x", "", "high surrogate then a letter"},
    {R"({"name":"\ud800\u0041"})", Status::done, fffd + "A", "", "high surrogate then another escape"},
    {R"({"name":"\ud800\n"})", Status::done, fffd + "\n", "", "high surrogate then a short escape"},
    {R"({"name":"\ud800\ud83d\ude00"})", Status::done, fffd + "\xF0\x9F\x98\x80", "", "two highs then a low"},
    {R"({"name":"\udc00\ud800"})", Status::done, fffd + fffd, "", "low then high"},
    {R"({"name":"\ud800\q"})", Status::failed, "", "", "high surrogate then a bad escape"},
    {R"({"name":"\x"})", Status::failed, "", "", "unknown escape"},
    {R"({"name":"\'"})", Status::failed, "", "", "escaped single quote"},
    {R"({"name":"\U0041"})", Status::failed, "", "", "capital U escape"},
    {R"({"name":"\u12"})", Status::failed, "", "", "short u-escape"},
    {R"({"name":"\u12g4"})", Status::failed, "", "", "u-escape with a non-hex digit"},

    // Raw bytes.
    {"{\"name\":\"a\nb\"}", Status::failed, "", "", "raw line feed"},
    {"{\"name\":\"\x01\"}", Status::failed, "", "", "raw 0x01"},
    {"{\"name\":\"\x1F\"}", Status::failed, "", "", "raw 0x1F"},
    {"{\"name\":\"\0\"}"s, Status::failed, "", "", "raw NUL"},
    {"{\"name\":\"\x7F/\"}", Status::done, "\x7F/", "", "DEL and solidus"},
    {"{\"name\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", Status::done, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "",
     "two-, three- and four-byte characters"},
    {"{\"name\":\"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD\"}", Status::done,
     "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD", "", "edges of the valid ranges"},
    {"{\"name\":\"a\xFF" "b\"}", Status::done, "a" + fffd + "b", "", "raw 0xFF"},
    {"{\"name\":\"\xFF\xFE\"}", Status::done, fffd + fffd, "", "two invalid bytes"},
    {"{\"name\":\"\x80\"}", Status::done, fffd, "", "stray continuation"},
    {"{\"name\":\"\xC3\"}", Status::done, fffd, "", "truncated before the quote"},
    {"{\"name\":\"\xE2\x82\"}", Status::done, fffd + fffd, "", "truncated three-byte sequence"},
    {"{\"name\":\"\xE2\x82" "A\"}", Status::done, fffd + fffd + "A", "", "truncated before a letter"},
    {"{\"name\":\"\xF0\x9F\x98\\n\"}", Status::done, fffd + fffd + fffd + "\n", "", "truncated before an escape"},
    {"{\"name\":\"\xE2\xC3\xA9\"}", Status::done, fffd + "\xC3\xA9", "", "truncated before a lead"},
    {"{\"name\":\"\xC0\xAF\xC1\xBF\"}", Status::done, fffd + fffd + fffd + fffd, "", "overlong two-byte"},
    {"{\"name\":\"\xE0\x80\xAF\"}", Status::done, fffd + fffd + fffd, "", "overlong three-byte"},
    {"{\"name\":\"\xF0\x80\x80\xAF\"}", Status::done, fffd + fffd + fffd + fffd, "", "overlong four-byte"},
    {"{\"name\":\"\xED\xA0\x80\"}", Status::done, fffd + fffd + fffd, "", "encoded surrogate"},
    {"{\"name\":\"\xF4\x90\x80\x80\"}", Status::done, fffd + fffd + fffd + fffd, "", "above U+10FFFF"},
    {"{\"name\":\"\xF5\x80\xF8\"}", Status::done, fffd + fffd + fffd, "", "bytes F5 and above"},
    {"{\"name\":\"\xC3\x0A\"}", Status::failed, "", "", "truncated before a control byte"},
};

TEST(Decoder, TableWholeSplitAndByteByByte) {
  for (const Case& c : cases) {
    // grind reports only the kind of cut and the two outcomes, so the trace is what tells which
    // row failed.
    SCOPED_TRACE(c.label);
    grind(c.body, {c.status, c.name, c.password});
  }
}

// Puts the nested value before the name, so reading the name proves that the decoder found its way
// back to the record. nested(2, '[', ']') gives {"x":[[]],"name":"a"}.
std::string nested(std::size_t levels, char open, char close) {
  return "{\"x\":" + std::string(levels, open) + std::string(levels, close) + ",\"name\":\"a\"}";
}

TEST(Decoder, NestingLimitInsideIgnoredMember) {
  // A cut at every byte would decode the whole body once per byte, so the work grows with the
  // square of its length. Bodies built from maxDepth levels are cut at 0, 997, 1994 and so on
  // instead.
  const std::size_t step = 997;
  SCOPED_TRACE("arrays");
  // The record's own brace counts as one level, so maxDepth - 1 arrays inside it reach the limit
  // exactly and one more goes over it.
  grind(nested(Decoder::maxDepth - 1, '[', ']'), {Status::done, "a", ""}, bodyLimit, step);
  grind(nested(Decoder::maxDepth, '[', ']'), {Status::failed, "", ""}, bodyLimit, step);

  SCOPED_TRACE("objects");
  // Each level has a member before the next one opens, so depth is counted across commas and not
  // only for brackets in a row. objects(2) gives {"name":"a","x":{"y":1,"x":{"y":1}}}.
  auto objects = [](std::size_t levels) {
    std::string body = "{\"name\":\"a\"";
    for (std::size_t i = 0; i < levels; ++i) body += ",\"x\":{\"y\":1";
    return body + std::string(levels, '}') + "}";
  };
  grind(objects(Decoder::maxDepth - 1), {Status::done, "a", ""}, bodyLimit, step);
  // The name is complete long before the limit is passed, yet it must stay empty, since the
  // failure comes before the record ends.
  grind(objects(Decoder::maxDepth), {Status::failed, "", ""}, bodyLimit, step);
}

TEST(Decoder, BoundCountsOnlyBytesOfTheFirstValue) {
  struct Bound {
    std::string body;
    std::size_t maxBytes;
    Status status;
    const char* label;
  };
  // {"name":"a"} is 12 bytes, so a bound of 12 passes and 11 does not. Leading blanks count, which
  // makes three blanks and {} need 5. Whichever comes first decides: in "{x" the error at the
  // second byte precedes the bound of 5, while six blanks pass a bound of 3 before the input ends.
  const std::vector<Bound> bounds = {
      {R"({"name":"a"})", 12, Status::done, "exactly at the bound"},
      {R"({"name":"a"})", 11, Status::tooLarge, "one byte over"},
      {"   {}", 5, Status::done, "leading blanks within the bound"},
      {"   {}", 4, Status::tooLarge, "leading blanks count"},
      {"{}" + std::string(100, 'x'), 2, Status::done, "bytes after the object are not counted"},
      {"null" + std::string(100, 'x'), 4, Status::done, "the byte ending a null is not counted"},
      {"null", 3, Status::tooLarge, "null over the bound"},
      {"{x" + std::string(100, ' '), 5, Status::failed, "error within the bound"},
      {std::string(6, ' '), 3, Status::tooLarge, "blanks over the bound"},
      {std::string(6, ' '), 6, Status::failed, "blanks within the bound, then the end"},
      {"{}", 0, Status::tooLarge, "nothing allowed"},
  };
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.label);
    // Only the rows with a name have a quote as their second byte, and they expect "a" when they
    // succeed. Reading body[1] relies on each body having at least two bytes, so a shorter one
    // needs another test here.
    grind(b.body, {b.status, b.status == Status::done && b.body[1] == '"' ? "a" : "", ""}, b.maxBytes);
  }
}

TEST(Decoder, OutcomeComesAtTheEndOfTheFirstValue) {
  // A value that is not empty tells an untouched record from a cleared one, which decodePieces
  // cannot do because its strings start empty.
  std::string name = "kept";
  const Field fields[] = {{"name", &name}};

  Decoder object(fields, bodyLimit);
  EXPECT_EQ(object.feed(R"({"name":"a")"), Status::needMore);
  EXPECT_EQ(name, "kept") << "nothing is applied before the end";
  // The piece goes on past the closing brace with the start of another object. The outcome must
  // already be there, and the rest of the piece must not count as unfinished input.
  EXPECT_EQ(object.feed("}{\"name\":"), Status::done) << "done at the brace, without finish";
  EXPECT_EQ(name, "a");
  // Overwriting the result exposes a late write: if a further feed or finish applied the record
  // again, name would go back to "a" or become "b".
  name = "changed";
  EXPECT_EQ(object.feed(R"("b"})"), Status::done) << "later bytes are ignored";
  EXPECT_EQ(object.finish(), Status::done);
  EXPECT_EQ(name, "changed");

  // Unlike an object, null has no closing byte, so after its last letter the decoder still waits.
  // The byte that ends it may be anything, here a bracket that could not start a valid body.
  Decoder null(fields, bodyLimit);
  EXPECT_EQ(null.feed("null"), Status::needMore) << "a null ends at the next byte";
  EXPECT_EQ(null.feed("]"), Status::done);
  Decoder nullAtEnd(fields, bodyLimit);
  EXPECT_EQ(nullAtEnd.feed("null"), Status::needMore);
  EXPECT_EQ(nullAtEnd.finish(), Status::done) << "or at the end of the input";
  EXPECT_EQ(name, "changed") << "null leaves the record as it was";

  Decoder failed(fields, bodyLimit);
  EXPECT_EQ(failed.feed(R"({"name":"b",)"), Status::needMore);
  EXPECT_EQ(failed.feed("}"), Status::failed);
  // The piece is a valid body by itself, so only a remembered failure can give this result.
  EXPECT_EQ(failed.feed("{}"), Status::failed) << "a failure stays";
  EXPECT_EQ(failed.finish(), Status::failed);
  EXPECT_EQ(name, "changed") << "a failure leaves the record untouched";
}

TEST(Decoder, KeysFoldAgainstAnyFieldKey) {
  std::string kind;
  std::string uid;
  // One key is lower case and the other upper case, so folding only the incoming key to lower case
  // would miss UID. The table cannot show the Kelvin sign matching, as neither name nor password
  // contains a k.
  const Field fields[] = {{"kind", &kind}, {"UID", &uid}};
  // The doubled backslash leaves a JSON escape in the first key, while the last key holds the same
  // character as raw bytes. Both match kind, and the later member replaces "a" with "b".
  const std::string body = "{\"\\u212aind\":\"a\",\"uId\":\"1\",\"\xE2\x84\xAAIND\":\"b\"}";
  Decoder decoder(fields, bodyLimit);
  // Stops the test here on failure, since the strings mean nothing unless the record was applied.
  ASSERT_EQ(decoder.feed(body), Status::done);
  EXPECT_EQ(kind, "b") << "Kelvin sign folds to k, escaped or raw";
  EXPECT_EQ(uid, "1") << "field keys compare without case";
}

TEST(Decoder, LongValuesAndNamesAcrossPieces) {
  const std::string value(100000, 'v');
  const std::string key(100000, 'k');
  // The long key matches no field, so its value is skipped and name stays empty. The password is
  // just as long but must be kept whole, ending in a two-byte character.
  const std::string body = "{\"" + key + "\":\"" + value + "\",\"password\":\"" + value + "\xC3\xA9\"}";
  // A step of 4999 makes 61 cuts in 300023 bytes. None of them falls inside the final character,
  // so only the byte-by-byte pass separates its two bytes.
  grind(body, {Status::done, "", value + "\xC3\xA9"}, bodyLimit, 4999);
}

}  // namespace
}  // namespace stile::json
