#include <algorithm>

#include <qz/system/directory.h>

#include "platform/file_system.h"

namespace QZ {

struct Directory::Listing {
  std::string path;
  /// The entries still to come; the last is the current one.
  std::vector<std::string> names;
};

Directory::Directory(StringView path) {
  std::string folder = path.ToString();
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (!folder.ends_with('/')) folder += '/';
  std::vector<std::string> names = Platform::listFolder(folder);
  if (!names.empty()) listing_ = std::make_shared<Listing>(Listing{std::move(folder), std::move(names)});
}

Directory Directory::operator++() {
  if (!AtEnd()) listing_->names.pop_back();
  if (AtEnd()) listing_.reset();
  return *this;
}

ZRTUnicodeString Directory::Filename() const {
  return AtEnd() ? ZRTUnicodeString() : ZRTUnicodeString(listing_->names.back());
}

ZRTUnicodeString Directory::Fullpath() const {
  return AtEnd() ? ZRTUnicodeString() : ZRTUnicodeString(listing_->path + listing_->names.back());
}

bool Directory::AtEnd() const { return !listing_ || listing_->names.empty(); }

}  // namespace QZ
