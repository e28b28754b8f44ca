#pragma once

#include <string>

#include <qz/core/environment.h>

namespace QZ {

/// The folder that `TMPDIR` names, or else the system's.
inline std::string getTemporaryFolder() {
  const std::string folder = getEnvAsString("TMPDIR");
  return folder.empty() ? "/tmp" : folder;
}

}  // namespace QZ
