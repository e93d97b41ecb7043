/*
 * Checks the request head parser and the chunked decoder against tables of inputs and expected
 * results. Each table input is run whole first, then again cut in two at successive places, and
 * the cut runs must agree with the whole one, because a connection may deliver bytes in pieces of
 * any size. Two small drivers, one per parser, do the feeding and reduce what comes out to plain
 * values that can be compared. The parser is handed the whole buffer so far on each call, while
 * the decoder is handed just the bytes it has not yet consumed.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/chunked.hpp"

namespace stile::http {
namespace {

// One line per request and per field, so that a difference shows at once.
std::string summary(const Request& r, const HeadInfo& info) {
  // The text is built from copies, so it may outlive the buffer and the parser that feed() keeps
  // on its stack.
  std::string s = std::string(r.method) + " " + std::string(r.target) + " HTTP/" +
                  std::to_string(r.major) + "." + std::to_string(r.minor) + "\n";
  // An absent query prints as "-" and an empty one as "?", so "/login" and "/login?" give
  // different summaries although both have an empty raw query.
  s += "path=" + std::string(r.path) + " query=" + (r.hasQuery ? "?" + std::string(r.rawQuery) : "-") +
       " host=" + std::string(r.host);
  // Scheme and authority appear only for a target with a scheme. The CONNECT row therefore shows
  // its authority form just as host=h:443.
  if (!r.scheme.empty()) s += " scheme=" + std::string(r.scheme) + " authority=" + std::string(r.authority);
  s += "\n";
  for (const HeaderField& f : r.headers.fields()) s += std::string(f.name) + ": " + std::string(f.value) + "\n";
  // This is the length of the body, not of the head. The flags after it come in a fixed order that
  // the expected strings must follow: a request with both connection tokens gives "close
  // keep-alive" whichever it named first.
  s += "length=" + std::to_string(info.contentLength);
  if (info.chunked) s += " chunked";
  if (info.expectContinue) s += " continue";
  if (info.close) s += " close";
  if (info.keepAlive) s += " keep-alive";
  if (info.preface) s += " preface";
  return s;
}

// What one run of the parser came to. The summary is filled only for an accepted head, and the
// refusal tells something only for a broken one.
struct Outcome {
  ParseStatus status;
  Refusal refusal;
  std::string summary;
  // Length of the head as the parser reports it, with its closing blank line but without the bytes
  // behind it.
  std::size_t length;
};

// Feeds the bytes as they would arrive: the first n, then more, one parser.
Outcome feed(const std::string& bytes, std::size_t firstCut, std::size_t& needMoreAt) {
  // Both calls pass the same start address and a growing length, so the parser sees the earlier
  // bytes again at the place where they were.
  std::string buf = bytes;
  RequestParser parser;
  Request r;
  HeadInfo info;
  // npos stands for the wanted course: the short prefix asked for more and the full input was
  // decided. Any other value is the length at which that failed.
  needMoreAt = std::string::npos;
  // When firstCut is the full size, the first round decides and returns, so the second entry
  // matters only for a head that is still undecided.
  std::vector<std::size_t> cuts = {firstCut, buf.size()};
  for (std::size_t cut : cuts) {
    ParseResult res = parser.parse(buf.data(), cut, r, info);
    if (res.status == ParseStatus::needMore) {
      // Asking for more is normal at the first cut; it is noted only when the whole input was
      // there and still gave no decision.
      if (cut == buf.size()) needMoreAt = cut;
      continue;
    }
    // With "GET / HTTP/1.1..." cut at 10, a decision in the first round would set 10 here and fail
    // the caller's check. A decision on the full input leaves npos.
    if (cut != buf.size()) needMoreAt = cut;  // decided before the head was all there
    return {res.status, res.refusal, res ? summary(r, info) : "", info.length};
  }
  return {ParseStatus::needMore, Refusal::none, "", 0};
}

// One row of the table. A refused row leaves accepted empty, and the test does not look at it.
struct Case {
  const char* label;
  std::string head;
  Refusal refusal;       // none: accepted
  std::string accepted;  // the summary when accepted
};

// The accepted rows also fix how fields are stored: "content-TYPE" comes out as "Content-Type",
// and the value "  /api \t" loses the blanks and the tab around it. The target keeps its escapes
// while the path has them decoded. Some refused rows carry two faults to fix which one wins, such
// as gzip together with HTTP/2.0. In the control byte row the literal is split after \x01, because
// the "b" would otherwise be read as a further hex digit of the escape.
const Case cases[] = {
    {"simple GET", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", Refusal::none,
     "GET / HTTP/1.1\npath=/ query=- host=example.com\nlength=0"},
    {"bare line feeds", "GET /a HTTP/1.1\nHost: h\n\n", Refusal::none,
     "GET /a HTTP/1.1\npath=/a query=- host=h\nlength=0"},
    {"POST with body length and canonical names",
     "POST /login?a=1;b=2 HTTP/1.1\r\nhost: h:8080\r\ncontent-TYPE: application/json\r\nx-forwarded-prefix:  /api \t\r\nContent-Length: 12\r\n\r\n",
     Refusal::none,
     "POST /login?a=1;b=2 HTTP/1.1\npath=/login query=?a=1;b=2 host=h:8080\nContent-Type: application/json\n"
     "X-Forwarded-Prefix: /api\nContent-Length: 12\nlength=12"},
    {"escapes decoded in the path only", "POST /%6Cogin%2F?q=%41 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::none,
     "POST /%6Cogin%2F?q=%41 HTTP/1.1\npath=/login/ query=?q=%41 host=h\nlength=0"},
    {"empty query", "POST /login? HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::none,
     "POST /login? HTTP/1.1\npath=/login query=? host=h\nlength=0"},
    {"absolute URL gives the host", "GET http://other:81/x?y HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::none,
     "GET http://other:81/x?y HTTP/1.1\npath=/x query=?y host=other:81 scheme=http authority=other:81\nlength=0"},
    {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::none,
     "OPTIONS * HTTP/1.1\npath=* query=- host=h\nlength=0"},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", Refusal::none, "GET / HTTP/1.0\npath=/ query=- host=\nlength=0"},
    {"HTTP/1.9 is 1.x", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", Refusal::none, "GET / HTTP/1.9\npath=/ query=- host=h\nlength=0"},
    {"empty Host is present", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Refusal::none, "GET / HTTP/1.1\npath=/ query=- host=\nlength=0"},
    {"CONNECT needs no Host", "CONNECT h:443 HTTP/1.1\r\n\r\n", Refusal::none,
     "CONNECT h:443 HTTP/1.1\npath= query=- host=h:443\nlength=0"},
    {"chunked in any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", Refusal::none,
     "POST / HTTP/1.1\npath=/ query=- host=h\nTransfer-Encoding: Chunked\nlength=0 chunked"},
    {"transfer encoding disregarded in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
     Refusal::none, "POST / HTTP/1.0\npath=/ query=- host=\nTransfer-Encoding: gzip\nContent-Length: 3\nlength=3"},
    {"equal lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", Refusal::none,
     "POST / HTTP/1.1\npath=/ query=- host=h\nContent-Length: 5\nContent-Length: 5\nlength=5"},
    {"connection tokens", "GET / HTTP/1.0\r\nConnection: foo, Keep-Alive\r\nConnection: CLOSE\r\n\r\n", Refusal::none,
     "GET / HTTP/1.0\npath=/ query=- host=\nConnection: foo, Keep-Alive\nConnection: CLOSE\nlength=0 close keep-alive"},
    {"100-continue with a body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
     Refusal::none, "POST / HTTP/1.1\npath=/ query=- host=h\nExpect: 100-Continue\nContent-Length: 1\nlength=1 continue"},
    {"100-continue without a body", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", Refusal::none,
     "POST / HTTP/1.1\npath=/ query=- host=h\nExpect: 100-continue\nlength=0"},
    {"100-continue in 1.0", "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", Refusal::none,
     "POST / HTTP/1.0\npath=/ query=- host=\nExpect: 100-continue\nContent-Length: 1\nlength=1"},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", Refusal::none, "PRI * HTTP/2.0\npath=* query=- host=\nlength=0 preface"},
    {"value with high bytes and tab", "GET / HTTP/1.1\r\nHost: h\r\nX-A: caf\xc3\xa9\tok\r\n\r\n", Refusal::none,
     "GET / HTTP/1.1\npath=/ query=- host=h\nX-A: caf\xc3\xa9\tok\nlength=0"},

    {"one blank", "GET /HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"three parts and a blank more", "GET / x HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"empty request line", "\r\n", Refusal::badRequest, ""},
    {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"version HTTP/11", "GET / HTTP/11\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"version lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"relative target", "GET login HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"cut escape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest, ""},
    {"line without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", Refusal::badRequest, ""},
    {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", Refusal::badRequest, ""},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", Refusal::badRequest, ""},
    {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::transferEncoding, ""},
    {"chunked in two fields", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     Refusal::transferEncoding, ""},
    {"chunked after gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Refusal::transferEncoding, ""},
    {"length not decimal", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", Refusal::badRequest, ""},
    {"length negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", Refusal::badRequest, ""},
    {"length overflows", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", Refusal::badRequest, ""},
    {"lengths differ", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Refusal::badRequest, ""},
    {"HTTP/2.0 with fields", "PRI * HTTP/2.0\r\nHost: h\r\n\r\n", Refusal::protocolVersion, ""},
    {"HTTP/2.0 GET", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", Refusal::protocolVersion, ""},
    {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", Refusal::protocolVersion, ""},
    {"501 before 505", "GET / HTTP/2.0\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::transferEncoding, ""},
    {"missing Host", "GET / HTTP/1.1\r\n\r\n", Refusal::missingHost, ""},
    {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::malformedHost, ""},
    {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::malformedHost, ""},
    {"blank in a name", "GET / HTTP/1.1\r\nHost: h\r\nX Y: 1\r\n\r\n", Refusal::invalidHeaderName, ""},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost: h\r\nX-Y : 1\r\n\r\n", Refusal::invalidHeaderName, ""},
    {"control byte in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01" "b\r\n\r\n", Refusal::invalidHeaderValue, ""},
    {"bare CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", Refusal::invalidHeaderValue, ""},
    {"other Expect", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\n", Refusal::expectationFailed, ""},
    {"missing Host before Expect", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", Refusal::missingHost, ""},
};

TEST(RequestParser, HeadsAtEverySplit) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Bytes behind the head (a body, the next request) are not the head's.
    std::string bytes = c.head + "BODY";
    // Not examined for the whole run; feed() just needs somewhere to write.
    std::size_t early = 0;
    Outcome whole = feed(bytes, bytes.size(), early);
    // Stops the test, since the split runs below are measured against this outcome and an
    // undecided one would be no yardstick.
    ASSERT_NE(whole.status, ParseStatus::needMore);
    if (c.refusal == Refusal::none) {
      // The refusal is printed as its number, which tells why a head that should pass was turned
      // down.
      ASSERT_EQ(whole.status, ParseStatus::complete) << static_cast<int>(whole.refusal);
      EXPECT_EQ(whole.summary, c.accepted);
      // "BODY" must not be counted: a server finds the body, or the next request, at exactly this
      // offset.
      EXPECT_EQ(whole.length, c.head.size());
    } else {
      EXPECT_EQ(whole.status, ParseStatus::broken);
      EXPECT_EQ(whole.refusal, c.refusal);
    }
    // The cut stays below the size of the head, because at that size the head is complete and a
    // decision in the first round would be right. Cut 0 hands the parser no bytes at all.
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      std::size_t decidedAt = 0;
      Outcome split = feed(bytes, cut, decidedAt);
      // Holds for refused heads too. "G(T / HTTP/1.1" is wrong at its second byte, yet the parser
      // must ask for more until the blank line has come, so the refusal cannot depend on how the
      // bytes were split.
      ASSERT_EQ(decidedAt, std::string::npos) << "decided at " << cut;
      EXPECT_EQ(split.status, whole.status) << "cut at " << cut;
      EXPECT_EQ(split.refusal, whole.refusal) << "cut at " << cut;
      EXPECT_EQ(split.summary, whole.summary) << "cut at " << cut;
    }
  }
}

TEST(RequestParser, HeadLimit) {
  // A head of exactly the limit is accepted; one byte more is refused, and
  // so is a head that has not ended within the limit.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: ";
  // The start is 32 bytes and the closing "\r\n\r\n" 4, so maxHeadBytes - 36 bytes of padding make
  // the head come out at exactly the limit.
  std::string atLimit = start + std::string(maxHeadBytes - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(atLimit.size(), maxHeadBytes);
  // Taking off 3 in place of 4 leaves one more byte of padding, so the head is the limit plus one.
  std::string over = start + std::string(maxHeadBytes - start.size() - 3, 'a') + "\r\n\r\n";
  // The last two rows never end their head. They show that an unfinished head may fill the limit
  // and still wait, and is refused with the first byte beyond it.
  struct {
    const char* label;
    std::string bytes;
    ParseStatus status;
  } rows[] = {
      {"at the limit", atLimit, ParseStatus::complete},
      {"one byte over", over, ParseStatus::broken},
      {"not ended", std::string(maxHeadBytes + 1, 'a'), ParseStatus::broken},
      {"not ended, at the limit", std::string(maxHeadBytes, 'a'), ParseStatus::needMore},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new parser for each row, so no state of a refused head reaches the next one.
    RequestParser parser;
    Request r;
    HeadInfo info;
    // In two steps, as from the connection: most of it, then the rest.
    ASSERT_EQ(parser.parse(row.bytes.data(), row.bytes.size() / 2, r, info).status, ParseStatus::needMore);
    // The length covers the first half again; passing only the second half would break the
    // parser's view of the buffer.
    ParseResult res = parser.parse(row.bytes.data(), row.bytes.size(), r, info);
    EXPECT_EQ(res.status, row.status);
    // An accepted or unfinished head has no refusal to compare.
    if (row.status == ParseStatus::broken) {
      EXPECT_EQ(res.refusal, Refusal::headTooLarge);
    }
  }
}

TEST(RequestParser, ReusedForTheNextHead) {
  std::string bytes = "GET /%61 HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\nGET /b HTTP/1.0\r\n\r\n";
  RequestParser parser;
  Request r;
  HeadInfo info;
  // The result converts to true only for a complete head, as feed() relies on as well.
  ASSERT_TRUE(parser.parse(bytes.data(), bytes.size(), r, info));
  EXPECT_EQ(r.path, "/a");
  // Saved now because the second parse writes its own length into info. The first head is 19 + 9 +
  // 6 + 2 = 36 bytes, so the second one starts at offset 36.
  std::size_t first = info.length;
  // Only the parser is reset; r and info go into the next parse as the first one left them.
  parser.reset();
  ASSERT_TRUE(parser.parse(bytes.data() + first, bytes.size() - first, r, info));
  // The second head has neither Host nor X, so any field, host or path left over from the first
  // would show up in this summary.
  EXPECT_EQ(summary(r, info), "GET /b HTTP/1.0\npath=/b query=- host=\nlength=0");
}

// ---- chunked bodies

struct ChunkedOutcome {
  // needMore also stands for an input that ran out in the middle of a body.
  ChunkedDecoder::Status status;
  std::string body;
  // How far into the input the decoder got when it ended or gave up; for a complete body, the
  // offset of whatever follows it.
  std::size_t consumed;
};

// Feeds the input in pieces cut at the given places.
ChunkedOutcome decode(std::string_view input, std::vector<std::size_t> cuts) {
  ChunkedDecoder d;
  ChunkedOutcome out{ChunkedDecoder::Status::needMore, "", 0};
  // The end of the input is always the last cut, so an empty list means one single piece. The
  // vector is taken by value, which leaves the caller's list as it was.
  cuts.push_back(input.size());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // One piece can take several steps, as a step may consume less than it is offered. The view
    // ends at cut, so at cannot run past it.
    while (at < cut) {
      ChunkedDecoder::Step s = d.step(input.substr(at, cut - at));
      at += s.consumed;
      out.status = s.status;
      // Added before the status is looked at, so data that comes with the last step is not lost.
      out.body.append(s.data);
      if (s.status == ChunkedDecoder::Status::done || s.status == ChunkedDecoder::Status::broken) {
        out.consumed = at;
        return out;
      }
      // A step that takes nothing needs bytes beyond this cut. Leaving the loop keeps at where it
      // is, so the same bytes are offered again with the next piece; staying in it would never
      // end.
      if (s.consumed == 0) break;
    }
  }
  // The last step may have left another status, but with all input used up and no end seen the
  // answer is that more is needed.
  out.status = ChunkedDecoder::Status::needMore;
  out.consumed = at;
  return out;
}

TEST(ChunkedDecoder, BodiesAtEverySplit) {
  using S = ChunkedDecoder::Status;
  // For a broken row, body is what had been decoded before the fault: "2\r\nabc" yields "ab" and
  // then breaks at the "c", where the line end should be. Sizes are hexadecimal, so "A" takes ten
  // bytes and "1a" twenty-six. The bound is on the value and not on the count of digits:
  // 0000000000000001 is a size of 1, while 1000000000000000 is refused.
  struct Row {
    const char* label;
    std::string input;
    S status;
    std::string body;
  } rows[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", S::done, "hello"},
      {"two chunks, hex sizes", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", S::done, "abc0123456789"},
      {"upper and lower hex", "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", S::done, "abcdefghijklmnopqrstuvwxyz"},
      {"extension ignored", "2;name=\"v\"\r\nab\r\n0;x\r\n\r\n", S::done, "ab"},
      {"blank before extension", "2 ;x\r\nab\r\n0\r\n\r\n", S::done, "ab"},
      {"trailers dropped", "2\r\nab\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", S::done, "ab"},
      {"empty body", "0\r\n\r\n", S::done, ""},
      {"leading zeros", "0002\r\nab\r\n000\r\n\r\n", S::done, "ab"},
      {"not ended", "5\r\nhel", S::needMore, "hel"},
      {"no size", "\r\nab\r\n", S::broken, ""},
      {"bad size", "g\r\n", S::broken, ""},
      {"size too long", "1000000000000000\r\n", S::broken, ""},
      {"leading zeros do not count toward the size", "0000000000000001\r\nx\r\n0\r\n\r\n", S::done, "x"},
      {"largest size", "00000fffffffffffffff\r\nab", S::needMore, "ab"},
      {"size over the bound after zeros", "00001000000000000000\r\n", S::broken, ""},
      {"data longer than size", "2\r\nabc\r\n0\r\n\r\n", S::broken, "ab"},
      {"bare LF after size", "2\nab\r\n0\r\n\r\n", S::broken, ""},
      {"bare LF after data", "2\r\nab\n0\r\n\r\n", S::broken, "ab"},
      {"LF in extension", "2;a\nb\r\n", S::broken, ""},
      {"bad last line", "0\r\n\rx", S::broken, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // What follows a complete body is left alone.
    std::string input = row.input + (row.status == S::done ? "NEXT" : "");
    ChunkedOutcome whole = decode(input, {});
    EXPECT_EQ(whole.status, row.status);
    EXPECT_EQ(whole.body, row.body);
    if (row.status == S::done) {
      // Measured against the row without "NEXT", so taking even one byte beyond the last line end
      // fails.
      EXPECT_EQ(whole.consumed, row.input.size());
    }
    // Includes both ends, 0 and the full size, where one of the two pieces is empty.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      ChunkedOutcome split = decode(input, {cut});
      EXPECT_EQ(split.status, whole.status) << "cut at " << cut;
      EXPECT_EQ(split.body, whole.body) << "cut at " << cut;
      // Compared for broken inputs as well: the place where the decoder gives up must not depend
      // on the cut.
      EXPECT_EQ(split.consumed, whole.consumed) << "cut at " << cut;
    }
    // Cuts after each byte force a pause inside sizes, line ends and trailers alike. The final cut
    // is left out because decode() adds it.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < input.size(); ++i) everyByte.push_back(i);
    ChunkedOutcome bytes = decode(input, everyByte);
    EXPECT_EQ(bytes.status, whole.status);
    EXPECT_EQ(bytes.body, whole.body);
  }
}

}  // namespace
}  // namespace stile::http
