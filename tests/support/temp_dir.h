#pragma once

#include <string>
#include <string_view>

namespace QZ::Testing {

/// A fresh folder that is removed, with all it holds, at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string Path(std::string_view name) const;

  /// Writes a file, making the folders on its way, and returns its path.
  std::string Write(std::string_view name, std::string_view contents) const;
  /// Writes an executable shell script and returns its path.
  std::string WriteScript(std::string_view name, std::string_view body) const;
  /// The contents of a file; empty when it is missing.
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

/// The contents of any file; empty when it is missing.
std::string contentsOf(const std::string& path);

}  // namespace QZ::Testing
