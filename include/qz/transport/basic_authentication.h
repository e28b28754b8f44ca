#pragma once

#include <string>

#include <qz/core/export.h>

namespace QZ {

/// What a proxy-authentication callback returns to meet a "Basic" challenge.
QZ_API std::string BasicAuthentication(const std::string& user, const std::string& password);

}  // namespace QZ
