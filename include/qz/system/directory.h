#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// Walks the entries of a directory, all but "." and "..", in no particular order:
///
///     for (const Directory& entry : Directory(path)) use(entry.Fullpath());
///
/// Copies share one position, so only one thread may use them.
class QZ_API Directory {
 public:
  /// The end position.
  Directory() = default;
  /// At the first entry; at the end when the directory is empty or cannot be read. Backslashes count as
  /// slashes.
  explicit Directory(StringView path);

  Directory begin() const { return *this; }
  Directory end() const { return {}; }
  Directory operator*() const { return *this; }
  Directory operator++();
  bool operator==(const Directory& other) const { return listing_ == other.listing_; }

  /// The entry's name, and the same after the directory's path. Both are empty at the end.
  ZRTUnicodeString Filename() const;
  ZRTUnicodeString Fullpath() const;

 private:
  struct Listing;

  bool AtEnd() const;

  std::shared_ptr<Listing> listing_;
};

}  // namespace QZ
