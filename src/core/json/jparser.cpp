/*
 * Checks JSON by recursive descent with a single cursor that only moves forward. ParseList drives
 * objects and arrays, ParseValue picks a branch by the first byte, and nested containers come back
 * to ParseList through it. Only the outermost container gets a list to record into; deeper ones
 * are checked and kept as one stretch of text. A refusal passes straight up and leaves the cursor
 * where it happened, which is what findSyntaxError reports.
 */
#include "core/json/jparser.h"

#include "core/json/escaping.h"

namespace JSON {
namespace {

bool isDigit(char byte) { return byte >= '0' && byte <= '9'; }

bool isHexDigit(char byte) {
  return isDigit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

}  // namespace

inline bool JParser::Take(char byte) {
  if (Peek() != byte) return false;
  ++at_;
  return true;
}

inline void JParser::SkipWhitespace() {
  while (isWhitespace(Peek())) ++at_;
}

inline bool JParser::TakePunctuation(char byte) {
  SkipWhitespace();
  if (!Take(byte)) return false;
  SkipWhitespace();
  return true;
}

bool JParser::AtEndOfDocument() {
  SkipWhitespace();
  return at_ == end_;
}

bool JParser::ParseDocument(Pairs* members) { return ParseObject(members) && AtEndOfDocument(); }

bool JParser::ParseArrayDocument(Elements* elements) { return ParseArray(elements) && AtEndOfDocument(); }

template <class ParseItem>
bool JParser::ParseList(char open, char close, ParseItem parseItem) {
  if (!TakePunctuation(open) || ++depth_ > kMaxDepth) return false;
  if (Peek() != close) {
    // A comma commits to another item, so `[1,]` is refused when parseItem meets the bracket. The
    // failed test for a comma has already skipped the whitespace before the closing byte.
    do {
      if (!parseItem()) return false;
    } while (TakePunctuation(','));
  }
  --depth_;
  // Whitespace after the closing byte is left alone, so the recorded text of a nested value ends
  // exactly at its bracket.
  return Take(close);
}

bool JParser::ParseObject(Pairs* members) {
  return ParseList('{', '}', [&] {
    Pair unrecorded;
    // This reference stays valid while the value is parsed: nested containers get a null list, so
    // the vector cannot grow meanwhile.
    Pair& member = members ? *members->Extend(1) : unrecorded;
    return ParseString(member.name) && TakePunctuation(':') && ParseValue(member.value);
  });
}

bool JParser::ParseArray(Elements* elements) {
  return ParseList('[', ']', [&] {
    Element unrecorded;
    return ParseValue(elements ? *elements->Extend(1) : unrecorded);
  });
}

bool JParser::ParseValue(Element& value) {
  const char* const first = at_;
  bool valid = false;
  switch (Peek()) {
    case '"':
      return ParseString(value);
    case '{':
      valid = ParseObject(nullptr);
      break;
    case '[':
      valid = ParseArray(nullptr);
      break;
    case 't':
      valid = ParseLiteral("true");
      break;
    case 'f':
      valid = ParseLiteral("false");
      break;
    case 'n':
      valid = ParseLiteral("null");
      break;
    default:
      valid = ParseNumber();
  }
  value = {TextFrom(first), false};
  return valid;
}

bool JParser::ParseString(Element& string) {
  const char* const first = at_;
  if (!Take('"')) return false;
  bool escaped = false;
  // An escaped quote cannot end the string, because ParseEscape consumes it before the search goes
  // on.
  while ((at_ = findSpecialByte(at_, end_)) != end_) {
    const char special = *at_++;
    if (special == '"') {
      string = {TextFrom(first), escaped};
      return true;
    }
    if (special == '\\') {
      escaped = true;
      if (!ParseEscape()) return false;
    }
  }
  return false;
}

bool JParser::ParseEscape() {
  if (!Take('u')) return QZ::StringView("\"\\/bfnrt").find(Peek()) != QZ::StringView::npos && Take(Peek());
  for (int digit = 0; digit < 4; ++digit, ++at_) {
    if (!isHexDigit(Peek())) return false;
  }
  return true;
}

bool JParser::ParseNumber() {
  if (!Take('-')) Take('.');
  if (!ParseDigits()) return false;
  // Digits after the point are optional, so `1.` passes, but an exponent needs at least one, so
  // `1e` is refused.
  if (Take('.')) ParseDigits();
  if (!Take('e') && !Take('E')) return true;
  if (!Take('+')) Take('-');
  return ParseDigits();
}

inline bool JParser::ParseDigits() {
  const char* const first = at_;
  at_ = std::find_if_not(at_, end_, [](char byte) { return isDigit(byte); });
  return at_ != first;
}

inline bool JParser::ParseLiteral(QZ::StringView literal) {
  // Only the start is compared. In `[truex]` the x is refused by ParseList, which wants a comma or
  // the bracket.
  if (!std::string_view(at_, end_).starts_with(literal)) return false;
  at_ += literal.size();
  return true;
}

std::size_t findSyntaxError(QZ::StringView text) {
  JParser parser(text);
  if (parser.ParseDocument(nullptr)) return text.size();
  return static_cast<std::size_t>(parser.Position() - text.data());
}

}  // namespace JSON
