#include "support/locations.h"

#include <filesystem>

namespace QZ::Testing {

std::string ownProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::string binPath(std::string_view name) {
  const auto folder = std::filesystem::path(ownProgram()).parent_path();
  return name.empty() ? folder : folder / name;
}

std::string sourcePath(std::string_view relative) { return std::filesystem::path(QZ_SOURCE_DIR) / relative; }

}  // namespace QZ::Testing
