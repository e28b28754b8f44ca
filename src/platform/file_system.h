#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace QZ::Platform {

/// The error of the calling thread's last failed system call.
std::error_code lastError();

/// These follow symbolic links.
bool isFolder(const char* path);
bool isRegularFile(const char* path);
bool isExecutableFile(const char* path);

/// The names in a folder, without "." and "..", in no particular order. Empty when it cannot be read.
std::vector<std::string> listFolder(const std::string& path);

/// Reads to the end, so it also suits the kernel's files, whose size is not known beforehand.
std::optional<std::string> readWholeFile(const std::string& path);

/// Appends the pieces to a file, which is created when missing. False unless all was written.
bool appendPieces(const char* path, std::span<const std::string_view> pieces);

/// Gives a file the pieces as its content, durably and at one stroke: whatever happens, it is left with the
/// old content or the new. It keeps its permissions, and a symbolic link to it stays one.
bool replaceFile(const std::string& path, std::span<const std::string_view> pieces);

/// Creates an empty file in `folder` that only this user may read or write, under a name that nothing had.
/// Its path; empty on failure.
std::string createPrivateFile(const std::string& folder);

/// Writes a value to one of the kernel's control files, which must exist.
std::error_code writeControlFile(const std::string& path, std::string_view value);

}  // namespace QZ::Platform
