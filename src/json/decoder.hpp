#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace stile::json {

enum class Status { needMore, done, failed, tooLarge };

// Reads the first JSON value of a body, fed piece by piece as it arrives, into
// a record of string fields. Nothing recurses on input: nesting is tracked on
// an explicit stack, up to 10000 levels. The fields are filled only once the
// whole first value has been read and verified.
class Decoder {
 public:
  static constexpr std::size_t maxDepth = 10000;

  // The fields must outlive the decoder. At most maxBytes bytes are taken: a
  // first value that has not ended within them gives tooLarge. Only the texts
  // of matching members are kept while reading, never the body itself.
  Decoder(std::span<const Field> fields, std::size_t maxBytes);

  // Takes the next bytes; the view need not outlive the call. Returns needMore
  // while the first value is not complete, done once it is (the fields are
  // then filled and later bytes are ignored), failed or tooLarge when it can
  // never be. Once an outcome other than needMore is given, it stays.
  Status feed(std::string_view bytes);

  // Marks the end of the input: returns done when the first value is complete
  // (a top-level null may end here), failed when it is not, and the earlier
  // outcome when there already was one.
  Status finish();

  // The reason of a failure, for the record; never shown to a client.
  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t;
  enum class Sink : std::uint8_t { none, key, field };
  struct Pending {
    std::string text;
    bool set = false;
  };
  static constexpr std::size_t noTarget = static_cast<std::size_t>(-1);

  std::size_t run(const unsigned char* p, std::size_t n);
  bool beginValue(unsigned char b, std::size_t at);
  void beginString(Sink sink, bool key);
  void endString();
  bool push(bool object, std::size_t at);
  bool closeObject();
  bool topIsObject() const;
  void takeEscapedUnit(std::uint32_t unit);
  void emitAscii(unsigned char c);
  void emitCodePoint(char32_t cp);
  void emitSequence();
  void emitKeyChar(char32_t cp);
  Status complete();
  Status fail(std::size_t at, const char* what);

  std::span<const Field> fields_;
  std::size_t maxBytes_;
  std::size_t taken_ = 0;          // bytes consumed so far, leading blanks included
  Status status_ = Status::needMore;
  State state_;

  // Matching members' texts, applied to the fields only on done.
  std::vector<Pending> pending_;
  std::size_t target_ = noTarget;  // the field that the current member sets

  // The current member name of the record object, case-folded, kept only up
  // to the longest field key: a longer name cannot match.
  std::string key_;
  std::size_t maxKeyLength_ = 0;
  bool keyMismatch_ = false;

  // The string being read.
  Sink sink_ = Sink::none;
  bool inKey_ = false;
  std::uint8_t hexCount_ = 0;
  std::uint32_t hex_ = 0;
  std::uint32_t high_ = 0;  // a high surrogate escape waiting for its low half
  unsigned char sequence_[4] = {};
  std::uint8_t sequenceHave_ = 0;
  std::uint8_t sequenceLength_ = 0;

  // The literal being read.
  const char* literal_ = nullptr;
  std::uint8_t literalPos_ = 0;
  bool literalTop_ = false;

  // One bit per open level: set for an object, clear for an array.
  std::size_t depth_ = 0;
  std::array<std::uint64_t, (maxDepth + 63) / 64> kinds_{};

  std::string error_;
};

}  // namespace stile::json
