#pragma once

#include <cstddef>
#include <string>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// Reads a whole file as it is. False, with `content` unchanged, when it cannot be opened or read.
QZ_API bool readFile(StringView path, Binary& content);

/// Reads a whole text file as UTF-8; a file that is not UTF-8 is taken as Latin-1. False, with `text` empty,
/// when it cannot be opened or read.
QZ_API bool readFile(StringView path, std::string& text);
QZ_API bool readFile(StringView path, ZRTUnicodeString& text);
/// The same into a buffer to be released with `deallocateArrayChar`, with a NUL after its `size` bytes. An
/// empty file gives null.
QZ_API bool readFile(StringView path, char*& text, std::size_t& size);

/// Creates or truncates a file. True only when every byte was written and the file closed without error.
QZ_API bool writeFile(StringView path, const Binary& content);
QZ_API bool writeFile(StringView path, StringView text);

}  // namespace QZ
