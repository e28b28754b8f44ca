#pragma once

#include <cstddef>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

/// A list of directories written as one text, such as "a;b". Iterating skips the empty entries.
class QZ_API Paths {
 public:
  /// Valid, like the views that it gives, while its Paths lives.
  class QZ_API Iterator {
   public:
    /// The end position.
    Iterator() = default;

    StringView operator*() const { return current_; }
    Iterator operator++();
    bool operator==(const Iterator& other) const { return position_ == other.position_; }

   private:
    friend class Paths;
    Iterator(StringView whole, char separator) : whole_(whole), position_(0), separator_(separator) {}

    StringView current_;
    StringView whole_;
    size_t position_ = StringView::npos;
    char separator_ = ';';
  };

  explicit Paths(StringView text, char separator = ';') : text_(text.ToStd()), separator_(separator) {}

  Iterator begin() const { return ++Iterator(text_, separator_); }
  Iterator end() const { return {}; }

  /// The path of the first regular file of that name in the directories, which are separated by ';'.
  /// Backslashes count as slashes. Empty when there is none.
  static std::string SearchFile(const std::string& directories, const std::string& fileName);

 private:
  std::string text_;
  char separator_;
};

}  // namespace QZ
