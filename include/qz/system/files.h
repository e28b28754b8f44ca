#pragma once

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

class Binary;

/// True for a directory, or a link to one.
QZ_API bool dirExist(const char* path);
/// True for a regular file, or a link to one.
QZ_API bool fileExist(const char* path);

/// Appends to a file, which is created when missing. False unless everything was written.
QZ_API bool appendToFile(const char* path, const Binary& data);
QZ_API bool appendToFile(const char* path, StringView text);

}  // namespace QZ
