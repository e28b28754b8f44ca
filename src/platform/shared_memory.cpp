#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptor.h"
#include "platform/file_system.h"

// Every holder has a shared lock on the file, which the mapping keeps alive after the descriptor is closed
// and which the kernel drops when the holder dies. Whoever gets the exclusive lock therefore knows that
// nobody holds the name, and nobody else may unlink it. A file gets its name after it was locked and sized,
// so nobody ever sees one that is half made.

namespace QZ::Platform {
namespace {

constexpr char kFolder[] = "/dev/shm";
constexpr std::string_view kPrefix = "qz.";
constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

Descriptor openExisting(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

/// False for a file that another local user may have planted under the name, or may read or write: one that
/// somebody else owns, or whose mode is not exactly owner read and write.
bool isPrivatelyOurs(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
         (status.st_mode & 07777) == kPrivateMode;
}

/// The size of the file, or 0 when it has lost its name or is no regular file.
uint64_t sizeIfLinked(int fd) {
  struct stat status {};
  const bool linked = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 0;
  return linked ? static_cast<uint64_t>(status.st_size) : 0;
}

/// True when nobody held the file, which then has no name any more.
bool removeIfAbandoned(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Once the file is unlinked, the path may be somebody else's.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_nlink > 0) ::unlink(path.c_str());
  return true;
}

bool removeIfAbandoned(const std::string& path) {
  const Descriptor file = openExisting(path);
  return file ? removeIfAbandoned(file.Get(), path) : errno == ENOENT;
}

std::error_code reserve(int fd, uint64_t size) {
  // The kernel would fill the whole file system before it gives up.
  struct statvfs space {};
  if (::fstatvfs(fd, &space) == 0 && space.f_blocks != 0 && size > space.f_bavail * space.f_frsize) {
    return std::make_error_code(std::errc::no_space_on_device);
  }
  int error = 0;
  do {
    error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (error == EINTR);
  return {error, std::generic_category()};
}

std::error_code publish(int fd, const std::string& path) {
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  const auto link = [&] {
    return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0
               ? std::error_code()
               : lastError();
  };
  const std::error_code error = link();
  return error == std::errc::file_exists && removeIfAbandoned(path) ? link() : error;
}

}  // namespace

std::error_code SharedMemory::Create(std::string_view name, uint64_t size) {
  if (const std::error_code error = Reserve(size)) return error;
  const std::error_code error = Publish(name);
  if (error) Close();
  return error;
}

std::error_code SharedMemory::Reserve(uint64_t size) {
  Close();
  Descriptor file(::open(kFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateMode));
  // The umask may have taken more than the others' rights, and openers accept no other mode.
  if (!file || ::fchmod(file.Get(), kPrivateMode) != 0 || ::flock(file.Get(), LOCK_SH) != 0)
    return lastError();
  if (const std::error_code error = reserve(file.Get(), size)) return error;
  if (!Map(file.Get(), size)) return lastError();
  unnamed_ = std::move(file);
  return {};
}

std::error_code SharedMemory::Publish(std::string_view name) {
  if (!unnamed_) return std::make_error_code(std::errc::bad_file_descriptor);
  std::string path = PathOf(name);
  if (const std::error_code error = publish(unnamed_.Get(), path)) return error;
  path_ = std::move(path);
  unnamed_.Reset();
  return {};
}

bool SharedMemory::Open(std::string_view name) {
  Close();
  std::string path = PathOf(name);
  Descriptor file = openExisting(path);
  // A file that is not privately ours is left alone, as if there were none.
  if (!file || !isPrivatelyOurs(file.Get()) || removeIfAbandoned(file.Get(), path)) return false;
  // Only somebody who is removing the name stands in the way of a shared lock.
  if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) return false;

  if (!Map(file.Get(), sizeIfLinked(file.Get()))) {
    removeIfAbandoned(file.Get(), path);  // The last holder may have left the name to us.
    return false;
  }
  path_ = std::move(path);
  return true;
}

void SharedMemory::Close() {
  if (data_) ::munmap(data_, size_);
  unnamed_.Reset();
  if (!path_.empty()) removeIfAbandoned(path_);
  path_.clear();
  data_ = nullptr;
  size_ = 0;
}

bool SharedMemory::Map(int fd, uint64_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return false;
  data_ = data;
  size_ = size;
  return true;
}

uint64_t SharedMemory::CountFreeBytes() {
  struct statvfs space {};
  if (::statvfs(kFolder, &space) != 0) return 0;
  return space.f_blocks == 0 ? UINT64_MAX : uint64_t{space.f_bavail} * space.f_frsize;
}

std::string SharedMemory::PathOf(std::string_view name) {
  return std::string(kFolder).append("/").append(kPrefix).append(name);
}

void SharedMemory::SweepAbandoned() {
  for (const std::string& entry : listFolder(kFolder)) {
    if (entry.starts_with(kPrefix)) removeIfAbandoned(PathOf(entry.substr(kPrefix.size())));
  }
}

}  // namespace QZ::Platform
