#pragma once

#include <cstddef>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {
class Binary;
class BinaryWriter;
}  // namespace QZ

namespace JSON {

/// Escapes the double quote, the backslash and the bytes below 0x20; every other byte is kept.
QZ_API std::string Escape(QZ::StringView text);
/// Appends the escaped text to `out`. With `quoted`, `text` is a raw value: only the inside of a string is
/// escaped, and any other value is copied as it is.
QZ_API void Escape(QZ::StringView text, QZ::BinaryWriter& out, bool quoted);
QZ_API void Escape(const QZ::Binary& text, QZ::BinaryWriter& out, bool quoted);
QZ_API void Escape(QZ::StringView text, ZRTUnicodeString& out);

/// Undoes `Escape`. Each \u escape becomes UTF-8 on its own: surrogates are not paired. A malformed escape
/// loses its backslash.
QZ_API std::string Unescape(QZ::StringView text);
/// Replaces the content of `out`, with one character for each unescaped byte.
QZ_API void Unescape(QZ::StringView text, ZRTUnicodeString& out);
/// Writes to `out`, which has room for `text.size()` bytes, and sets `size` to the number written.
QZ_API void Unescape(QZ::StringView text, char* out, std::size_t& size);

}  // namespace JSON
