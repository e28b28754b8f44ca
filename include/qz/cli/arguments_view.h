#pragma once

#include <cstdint>
#include <string>

#include <qz/core/export.h>

namespace QZ {

/// Looks at a list of arguments, such as that of `main`, which must outlive the view.
class QZ_API ArgumentsView {
 public:
  ArgumentsView() = default;
  ArgumentsView(int count, const char* const* argv) : count_(count > 0 ? count : 0), argv_(argv) {}
  ArgumentsView(std::uint64_t count, const char* const* argv) : count_(count), argv_(argv) {}

  std::uint64_t Count() const { return count_; }

  /// Whether an argument equals either name. If so, `index` receives the position after the first that does.
  bool Contains(const std::string& shortName, const std::string& longName,
                std::uint64_t* index = nullptr) const;
  /// The value of an option: the argument after the first that equals either name, or an empty text.
  std::string Retrieves(const std::string& shortName, const std::string& longName) const;
  /// The argument at `position`; empty past the end.
  std::string Retrieves(std::uint64_t position) const;
  /// The arguments from `position` on.
  ArgumentsView Split(std::uint64_t position) const;

 private:
  std::uint64_t count_ = 0;
  const char* const* argv_ = nullptr;
};

}  // namespace QZ
