#pragma once

#include <qz/core/export.h>

namespace QZ {

/// Matches a whole UTF-8 text against a pattern in which "*" stands for any run of characters and "?" for
/// one. Nothing else is special, and ASCII letters match in either case.
QZ_API bool match(const char* pattern, const char* text);

}  // namespace QZ
