#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/descriptor.h"

namespace QZ::Platform {
namespace {

mode_t modeOf(const char* path) {
  struct stat status {};
  return path && ::stat(path, &status) == 0 ? status.st_mode : 0;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = TEMP_FAILURE_RETRY(::write(fd, bytes.data(), bytes.size()));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string followLinks(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? resolved : path;
}

/// Creates a file in `folder` under a name that nothing has, which it leaves in `path`.
Descriptor createTemporaryFile(const std::string& folder, mode_t mode, std::string& path) {
  static std::atomic<unsigned> counter = 0;
  for (;;) {
    path = folder + ".qz-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file || errno != EEXIST) return file;
  }
}

}  // namespace

std::error_code lastError() { return {errno, std::generic_category()}; }

bool isFolder(const char* path) { return S_ISDIR(modeOf(path)); }

bool isRegularFile(const char* path) { return S_ISREG(modeOf(path)); }

bool isExecutableFile(const char* path) { return isRegularFile(path) && ::access(path, X_OK) == 0; }

std::vector<std::string> listFolder(const std::string& path) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
  if (!folder) return names;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = TEMP_FAILURE_RETRY(::read(file.Get(), buffer, sizeof buffer));
    if (count < 0) return std::nullopt;
    if (count == 0) return content;
    content.append(buffer, static_cast<size_t>(count));
  }
}

bool appendPieces(const char* path, std::span<const std::string_view> pieces) {
  if (!path) return false;
  Descriptor file(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file) return false;
  for (const std::string_view piece : pieces) {
    if (!writeAll(file.Get(), piece)) return false;
  }
  return ::close(file.Release()) == 0;
}

bool replaceFile(const std::string& path, std::span<const std::string_view> pieces) {
  const std::string target = followLinks(path);
  const mode_t mode = modeOf(target.c_str());
  const bool exists = mode != 0;
  if (exists && (!S_ISREG(mode) || ::access(target.c_str(), W_OK) != 0)) return false;

  const std::string folder = target.substr(0, target.rfind('/') + 1);
  std::string temporary;
  const Descriptor file = createTemporaryFile(folder, exists ? 0600 : 0666, temporary);
  if (!file) return false;
  bool written = !exists || ::fchmod(file.Get(), mode & ALLPERMS) == 0;
  for (const std::string_view piece : pieces) written = written && writeAll(file.Get(), piece);
  if (!written || ::fsync(file.Get()) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  const Descriptor parent(::open((folder + ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) ::fsync(parent.Get());
  return true;
}

std::string createPrivateFile(const std::string& folder) {
  std::string path;
  return createTemporaryFile(folder + "/", S_IRUSR | S_IWUSR, path) ? path : std::string();
}

std::error_code writeControlFile(const std::string& path, std::string_view value) {
  const Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file && writeAll(file.Get(), value) ? std::error_code() : lastError();
}

}  // namespace QZ::Platform
