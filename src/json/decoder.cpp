#include "json/decoder.hpp"

#include <algorithm>

#include "json/utf8.hpp"

namespace stile::json {

enum class Decoder::State : std::uint8_t {
  start,               // before the top-level value
  objectOpen,          // after '{': a member name or '}'
  memberName,          // after ',' in an object: a member name
  colon,               // after a member name
  memberValue,         // after ':'
  arrayOpen,           // after '[': a value or ']'
  arrayValue,          // after ',' in an array
  afterValue,          // after a value inside a container: ',' or its closing bracket
  string,              // inside a string
  escape,              // after a backslash
  hex,                 // inside the four digits of a u-escape
  surrogateBackslash,  // after a high surrogate escape: a backslash may begin its low half
  surrogateU,          // after that backslash: 'u' continues the pair
  sequence,            // inside a multi-byte UTF-8 sequence
  literal,             // inside true, false or null
  nullEnd,             // after a top-level null: it ends at the next byte or at finish
  minus,               // number: after '-'
  zero,                // number: a leading 0
  integer,             // number: integer digits after the first, non-zero one
  fractionFirst,       // number: after '.'
  fraction,            // number: fraction digits
  exponentFirst,       // number: after 'e' or 'E'
  exponentSign,        // number: after the exponent's sign
  exponent,            // number: exponent digits
};

namespace {

constexpr bool isBlank(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
constexpr bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
constexpr unsigned char lower(unsigned char b) {
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

constexpr int hexDigit(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

constexpr char32_t replacement = 0xFFFD;

// Keys are compared under simple case folding. The field keys are ASCII, and
// the only characters outside ASCII that fold into ASCII are U+017F (long s,
// to 's') and U+212A (Kelvin sign, to 'k').
bool sameFolded(std::string_view folded, std::string_view key) {
  if (folded.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (static_cast<unsigned char>(folded[i]) != lower(static_cast<unsigned char>(key[i]))) return false;
  }
  return true;
}

}  // namespace

Decoder::Decoder(std::span<const Field> fields, std::size_t maxBytes)
    : fields_(fields), maxBytes_(maxBytes), state_(State::start), pending_(fields.size()) {
  for (const Field& f : fields) maxKeyLength_ = std::max(maxKeyLength_, f.key.size());
  key_.reserve(maxKeyLength_);
}

Status Decoder::feed(std::string_view bytes) {
  if (status_ != Status::needMore) return status_;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = std::min(bytes.size(), maxBytes_ - taken_);
  taken_ += run(p, n);
  if (status_ != Status::needMore) return status_;
  if (bytes.size() > n) {
    // The byte after a top-level null only marks its end; it is not part of it.
    if (state_ == State::nullEnd) return complete();
    status_ = Status::tooLarge;
    error_ = "first value longer than " + std::to_string(maxBytes_) + " bytes";
  }
  return status_;
}

Status Decoder::finish() {
  if (status_ != Status::needMore) return status_;
  if (state_ == State::nullEnd) return complete();
  return fail(0, "unexpected end of input");
}

Status Decoder::complete() {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].set) *fields_[i].value = std::move(pending_[i].text);
  }
  status_ = Status::done;
  return status_;
}

Status Decoder::fail(std::size_t at, const char* what) {
  status_ = Status::failed;
  error_ = what;
  error_ += " at byte ";
  error_ += std::to_string(taken_ + at);
  return status_;
}

bool Decoder::push(bool object, std::size_t at) {
  if (depth_ == maxDepth) {
    fail(at, "nesting deeper than 10000 levels");
    return false;
  }
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (object) {
    kinds_[depth_ / 64] |= bit;
  } else {
    kinds_[depth_ / 64] &= ~bit;
  }
  ++depth_;
  state_ = object ? State::objectOpen : State::arrayOpen;
  return true;
}

// Closes the innermost object; returns true when that was the top-level one.
bool Decoder::closeObject() {
  if (--depth_ == 0) {
    complete();
    return true;
  }
  state_ = State::afterValue;
  return false;
}

bool Decoder::topIsObject() const { return (kinds_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

// Starts a value inside a container, where any kind is allowed.
bool Decoder::beginValue(unsigned char b, std::size_t at) {
  switch (b) {
    case '{': return push(true, at);
    case '[': return push(false, at);
    case '"': beginString(Sink::none, false); return true;
    case 't': literal_ = "true"; break;
    case 'f': literal_ = "false"; break;
    case 'n': literal_ = "null"; break;
    case '-': state_ = State::minus; return true;
    case '0': state_ = State::zero; return true;
    default:
      if (b >= '1' && b <= '9') {
        state_ = State::integer;
        return true;
      }
      fail(at, "invalid character where a value should begin");
      return false;
  }
  literalPos_ = 1;
  literalTop_ = false;
  state_ = State::literal;
  return true;
}

void Decoder::beginString(Sink sink, bool key) {
  sink_ = sink;
  inKey_ = key;
  high_ = 0;
  if (sink == Sink::key) {
    key_.clear();
    keyMismatch_ = false;
  } else if (sink == Sink::field) {
    pending_[target_].text.clear();
    pending_[target_].set = true;
  }
  state_ = State::string;
}

void Decoder::endString() {
  if (!inKey_) {
    state_ = State::afterValue;
    return;
  }
  if (sink_ == Sink::key) {
    target_ = noTarget;
    if (!keyMismatch_) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (sameFolded(key_, fields_[i].key)) {
          target_ = i;
          break;
        }
      }
    }
  }
  state_ = State::colon;
}

void Decoder::emitKeyChar(char32_t cp) {
  if (keyMismatch_) return;
  unsigned char folded;
  if (cp < 0x80) {
    folded = lower(static_cast<unsigned char>(cp));
  } else if (cp == 0x17F) {
    folded = 's';
  } else if (cp == 0x212A) {
    folded = 'k';
  } else {
    keyMismatch_ = true;
    return;
  }
  if (key_.size() == maxKeyLength_) {
    keyMismatch_ = true;
    return;
  }
  key_.push_back(static_cast<char>(folded));
}

void Decoder::emitAscii(unsigned char c) {
  switch (sink_) {
    case Sink::none: return;
    case Sink::key: emitKeyChar(c); return;
    case Sink::field: pending_[target_].text.push_back(static_cast<char>(c)); return;
  }
}

void Decoder::emitCodePoint(char32_t cp) {
  switch (sink_) {
    case Sink::none: return;
    case Sink::key: emitKeyChar(cp); return;
    case Sink::field: detail::appendUtf8(pending_[target_].text, cp); return;
  }
}

// Emits the complete, well-formed raw sequence in sequence_.
void Decoder::emitSequence() {
  if (sink_ == Sink::field) {
    pending_[target_].text.append(reinterpret_cast<const char*>(sequence_), sequenceLength_);
    return;
  }
  if (sink_ != Sink::key) return;
  const unsigned char* s = sequence_;
  if (sequenceLength_ == 2 && s[0] == 0xC5 && s[1] == 0xBF) {
    emitKeyChar(0x17F);
  } else if (sequenceLength_ == 3 && s[0] == 0xE2 && s[1] == 0x84 && s[2] == 0xAA) {
    emitKeyChar(0x212A);
  } else {
    keyMismatch_ = true;
  }
}

// Takes the code unit of a finished u-escape. A high surrogate waits for a
// low one in the next escape; any other surrogate gives U+FFFD.
void Decoder::takeEscapedUnit(std::uint32_t unit) {
  state_ = State::string;
  if (high_ != 0) {
    const std::uint32_t high = high_;
    high_ = 0;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      emitCodePoint(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    emitCodePoint(replacement);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
    state_ = State::surrogateBackslash;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    emitCodePoint(replacement);
  } else {
    emitCodePoint(unit);
  }
}

// Consumes up to n bytes; returns how many were taken, which is fewer only
// when an outcome was reached. A byte that ends a number is looked at again in
// the state that follows the number.
std::size_t Decoder::run(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    switch (state_) {
      case State::start:
        if (isBlank(b)) break;
        if (b == '{') {
          if (!push(true, i)) return i;
          break;
        }
        if (b == 'n') {
          literal_ = "null";
          literalPos_ = 1;
          literalTop_ = true;
          state_ = State::literal;
          break;
        }
        fail(i, "the body is neither an object nor null");
        return i;

      case State::objectOpen:
        if (isBlank(b)) break;
        if (b == '}') {
          if (closeObject()) return i + 1;
          break;
        }
        [[fallthrough]];
      case State::memberName:
        if (isBlank(b)) break;
        if (b != '"') {
          fail(i, "invalid character where a member name should begin");
          return i;
        }
        beginString(depth_ == 1 ? Sink::key : Sink::none, true);
        break;

      case State::colon:
        if (isBlank(b)) break;
        if (b != ':') {
          fail(i, "invalid character after a member name");
          return i;
        }
        state_ = State::memberValue;
        break;

      case State::memberValue:
        if (isBlank(b)) break;
        if (depth_ == 1 && target_ != noTarget) {
          // A member that sets a field takes a string, or null to leave it.
          if (b == '"') {
            beginString(Sink::field, false);
          } else if (b == 'n') {
            literal_ = "null";
            literalPos_ = 1;
            literalTop_ = false;
            state_ = State::literal;
          } else {
            fail(i, "a field's member is neither a string nor null");
            return i;
          }
          break;
        }
        if (!beginValue(b, i)) return i;
        break;

      case State::arrayOpen:
        if (isBlank(b)) break;
        if (b == ']') {
          --depth_;
          state_ = State::afterValue;
          break;
        }
        [[fallthrough]];
      case State::arrayValue:
        if (isBlank(b)) break;
        if (!beginValue(b, i)) return i;
        break;

      case State::afterValue:
        if (isBlank(b)) break;
        if (b == ',') {
          state_ = topIsObject() ? State::memberName : State::arrayValue;
          break;
        }
        if (b == '}' && topIsObject()) {
          if (closeObject()) return i + 1;
          break;
        }
        if (b == ']' && !topIsObject()) {
          --depth_;
          break;
        }
        fail(i, "invalid character after a value");
        return i;

      case State::string:
        if (sink_ == Sink::none) {
          // An ignored string is only checked for its syntax.
          while (i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\') ++i;
          if (i == n) return n;
          b = p[i];
        } else if (sink_ == Sink::field) {
          const std::size_t from = i;
          while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
          pending_[target_].text.append(reinterpret_cast<const char*>(p + from), i - from);
          if (i == n) return n;
          b = p[i];
        }
        if (b == '"') {
          endString();
        } else if (b == '\\') {
          state_ = State::escape;
        } else if (b < 0x20) {
          fail(i, "control character in a string");
          return i;
        } else if (b < 0x80) {
          emitAscii(b);
        } else if (const std::size_t length = detail::sequenceLength(b); length == 0) {
          emitCodePoint(replacement);
        } else {
          sequence_[0] = b;
          sequenceHave_ = 1;
          sequenceLength_ = static_cast<std::uint8_t>(length);
          state_ = State::sequence;
        }
        break;

      case State::sequence:
        if (detail::continuationFits(sequence_[0], sequenceHave_, b)) {
          sequence_[sequenceHave_++] = b;
          if (sequenceHave_ == sequenceLength_) {
            emitSequence();
            state_ = State::string;
          }
          break;
        }
        // The lead and each continuation byte so far get one replacement
        // apiece; reading resumes at this byte.
        for (std::uint8_t k = 0; k < sequenceHave_; ++k) emitCodePoint(replacement);
        state_ = State::string;
        continue;

      case State::escape:
        state_ = State::string;
        switch (b) {
          case '"':
          case '\\':
          case '/': emitAscii(b); break;
          case 'b': emitAscii('\b'); break;
          case 'f': emitAscii('\f'); break;
          case 'n': emitAscii('\n'); break;
          case 'r': emitAscii('\r'); break;
          case 't': emitAscii('\t'); break;
          case 'u':
            hex_ = 0;
            hexCount_ = 0;
            state_ = State::hex;
            break;
          default:
            fail(i, "invalid escape in a string");
            return i;
        }
        break;

      case State::hex: {
        const int digit = hexDigit(b);
        if (digit < 0) {
          fail(i, "invalid digit in a u-escape");
          return i;
        }
        hex_ = hex_ * 16 + static_cast<std::uint32_t>(digit);
        if (++hexCount_ == 4) takeEscapedUnit(hex_);
        break;
      }

      case State::surrogateBackslash:
        if (b == '\\') {
          state_ = State::surrogateU;
          break;
        }
        emitCodePoint(replacement);
        high_ = 0;
        state_ = State::string;
        continue;

      case State::surrogateU:
        if (b == 'u') {
          hex_ = 0;
          hexCount_ = 0;
          state_ = State::hex;
          break;
        }
        emitCodePoint(replacement);
        high_ = 0;
        state_ = State::escape;
        continue;

      case State::literal:
        if (b != static_cast<unsigned char>(literal_[literalPos_])) {
          fail(i, "invalid literal");
          return i;
        }
        if (literal_[++literalPos_] == '\0') state_ = literalTop_ ? State::nullEnd : State::afterValue;
        break;

      case State::nullEnd:
        complete();
        return i;

      case State::minus:
        if (b == '0') {
          state_ = State::zero;
        } else if (isDigit(b)) {
          state_ = State::integer;
        } else {
          fail(i, "invalid number");
          return i;
        }
        break;

      case State::zero:
      case State::integer:
        if (isDigit(b) && state_ == State::integer) break;
        if (b == '.') {
          state_ = State::fractionFirst;
          break;
        }
        [[fallthrough]];
      case State::fraction:
        if (isDigit(b) && state_ == State::fraction) break;
        if (b == 'e' || b == 'E') {
          state_ = State::exponentFirst;
          break;
        }
        state_ = State::afterValue;
        continue;

      case State::fractionFirst:
        if (!isDigit(b)) {
          fail(i, "invalid number");
          return i;
        }
        state_ = State::fraction;
        break;

      case State::exponentFirst:
        if (b == '+' || b == '-') {
          state_ = State::exponentSign;
          break;
        }
        [[fallthrough]];
      case State::exponentSign:
        if (!isDigit(b)) {
          fail(i, "invalid number");
          return i;
        }
        state_ = State::exponent;
        break;

      case State::exponent:
        if (isDigit(b)) break;
        state_ = State::afterValue;
        continue;
    }
    ++i;
  }
  return n;
}

}  // namespace stile::json
