#pragma once

#include <qz/core/string_view.h>

#include "core/json/small_vector.h"

namespace JSON {

/// Deeper JSON or XML is refused, which bounds the stack of everything that recurses over it.
inline constexpr int kMaxDepth = 256;

inline bool isWhitespace(char byte) {
  // The first test alone settles compact text.
  return byte <= ' ' && (byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t');
}

/// Checks the grammar of one document in one pass, and records where the pieces of its top level lie.
///
/// Strict about structure, but it accepts numbers such as .5, 1. and 007, and control bytes in strings.
class JParser {
 public:
  /// A name or a value as it stands in the text, quotes included.
  struct Element {
    QZ::StringView text;
    /// True for a string that holds a backslash.
    bool escaped = false;
  };
  struct Pair {
    Element name;
    Element value;
  };
  using Elements = SmallVector<Element, 16>;
  using Pairs = SmallVector<Pair, 16>;

  explicit JParser(QZ::StringView text) noexcept : at_(text.data()), end_(at_ + text.size()) {}

  /// True when the text is one object, or one array, with nothing but whitespace around it. After a failure
  /// what was recorded means nothing.
  bool ParseDocument(Pairs* members);
  bool ParseArrayDocument(Elements* elements);
  /// Where the parse stopped: after a failure, at or just after the byte that was refused.
  const char* Position() const { return at_; }

 private:
  // Each of these starts on the first byte of its construct and ends after the last.
  bool ParseObject(Pairs* members);
  bool ParseArray(Elements* elements);
  bool ParseValue(Element& value);
  bool ParseString(Element& string);
  bool ParseEscape();
  bool ParseNumber();
  bool ParseDigits();
  bool ParseLiteral(QZ::StringView literal);
  template <class ParseItem>
  bool ParseList(char open, char close, ParseItem parseItem);

  char Peek() const { return at_ != end_ ? *at_ : '\0'; }
  bool Take(char byte);
  /// `Take`, with the whitespace on both sides.
  bool TakePunctuation(char byte);
  void SkipWhitespace();
  bool AtEndOfDocument();
  QZ::StringView TextFrom(const char* first) const { return std::string_view(first, at_); }

  const char* at_;
  const char* end_;
  int depth_ = 0;
};

/// The offset in `text` at which it stops being one JSON object, for an error to point at; the size of the
/// text when it is one.
std::size_t findSyntaxError(QZ::StringView text);

}  // namespace JSON
