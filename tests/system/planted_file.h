#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <qz/core/file_io.h>

namespace QZ::Testing {

/// A file of `size` bytes that begin with `content`, put where a mapping would be by a local user, and held
/// as a holder of the mapping would hold it. Removed at the end of the scope.
class PlantedFile {
 public:
  PlantedFile(const std::string& path, mode_t mode, uid_t owner, std::string_view content, size_t size)
      : path_(path) {
    // It takes the name only once it is held, as a real mapping does: whoever meets a name that nobody
    // holds may sweep it away.
    const std::string unnamed = path_ + ".planting";
    ::unlink(unnamed.c_str());
    fd_ = ::open(unnamed.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    EXPECT_GE(fd_, 0) << unnamed;
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
    EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::pwrite(fd_, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(::fchmod(fd_, mode), 0);  // past the umask
    EXPECT_EQ(::fchown(fd_, owner, owner), 0);
    EXPECT_EQ(::rename(unnamed.c_str(), path_.c_str()), 0) << path_;
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;
  ~PlantedFile() {
    ::unlink(path_.c_str());
    ::close(fd_);
  }

  std::string Content() const {
    Binary content;
    EXPECT_TRUE(readFile(path_, content));
    return content.ToString();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

/// Another user's id, where this one may give files away; nothing otherwise.
inline std::optional<uid_t> strangerId() {
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) return kNobody;
  return std::nullopt;
}

}  // namespace QZ::Testing
