/*
 * Gives a test a folder with a unique name, resolves names against it and writes or reads files
 * there as raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace QZ::Testing {

namespace fs = std::filesystem;

TempDir::TempDir() : path_(fs::temp_directory_path() / "qz-test-XXXXXX") {
  // mkdtemp replaces the X's in place, so path_ holds the real name afterwards.
  if (!mkdtemp(path_.data())) throw std::system_error(errno, std::generic_category(), path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code, as a destructor must not throw.
  fs::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const { return fs::path(path_) / name; }

std::string TempDir::Write(std::string_view name, std::string_view contents) const {
  const fs::path file = Path(name);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string TempDir::WriteScript(std::string_view name, std::string_view body) const {
  std::string file = Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

std::string TempDir::Read(std::string_view name) const { return contentsOf(Path(name)); }

std::string contentsOf(const std::string& path) {
  std::ostringstream contents;
  // A file that cannot be opened yields no characters, hence the empty result.
  contents << std::ifstream(path, std::ios::binary).rdbuf();
  return contents.str();
}

}  // namespace QZ::Testing
