#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// A copy of `text`, marked as text even when it is empty.
QZ_API Binary makeTextBinary(StringView text);
inline Binary makeTextBinary(const char* text, std::size_t size) { return makeTextBinary({text, size}); }

/// What nodes send each other: a `Binary` that is either text (JSON, by convention) or binary.
class QZ_API Message : public Binary {
 public:
  /// An empty binary message.
  Message() noexcept = default;
  /// Shares the bytes and keeps their mark.
  Message(Binary bytes) noexcept : Binary(std::move(bytes)) {}

  /// Text messages, each holding a copy of the text. A null pointer is the empty text.
  Message(StringView text) : Binary(makeTextBinary(text)) {}
  Message(std::string_view text) : Binary(makeTextBinary(text)) {}
  Message(const std::string& text) : Binary(makeTextBinary(text)) {}
  Message(const char* text) : Binary(makeTextBinary(text)) {}
  Message(const ZRTUnicodeString& text) : Binary(makeTextBinary(text)) {}

  bool IsString() const noexcept { return !IsBinary(); }
  /// The same bytes, with their mark.
  Binary AsBinary() const noexcept { return *this; }
  /// The bytes read as UTF-8.
  ZRTUnicodeString AsString() const;
};

}  // namespace QZ
