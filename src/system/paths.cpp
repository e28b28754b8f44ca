/*
 * Walks a separated list of folders one at a time, without splitting it in advance, and finds the
 * first that holds a given file.
 */
#include <algorithm>

#include <qz/system/files.h>
#include <qz/system/paths.h>

namespace QZ {

Paths::Iterator Paths::Iterator::operator++() {
  const size_t start = whole_.find_first_not_of(separator_, position_);
  if (start == StringView::npos) return *this = Iterator();
  // After the last separator find returns npos, which min turns into the end of the text.
  position_ = std::min(whole_.find(separator_, start), whole_.size());
  current_ = whole_.Sub(start, position_ - start);
  return *this;
}

std::string Paths::SearchFile(const std::string& directories, const std::string& fileName) {
  for (const StringView directory : Paths(directories)) {
    std::string candidate = directory.ToString() + "/" + fileName;
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    if (fileExist(candidate.c_str())) return candidate;
  }
  return {};
}

}  // namespace QZ
