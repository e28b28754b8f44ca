#pragma once

#include <cstdint>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// The value of an environment variable; empty when it is unset or longer than 65,534 bytes.
QZ_API std::string getEnvAsString(StringView name);
QZ_API ZRTUnicodeString getEnv(StringView name);
/// True when the variable exists, even with an empty value.
QZ_API bool isEnvSet(StringView name);
/// Replaces each %NAME% by the variable's value, which is not expanded again. A lone "%" stays.
QZ_API void replaceAllEnvironmentVariables(std::string& text);

QZ_API std::int32_t getPid();
/// The host name up to its first dot or, when `fullyQualified`, its canonical name: that asks the resolver,
/// and falls back on the plain host name.
QZ_API std::string getHostname(bool fullyQualified = false);

}  // namespace QZ
