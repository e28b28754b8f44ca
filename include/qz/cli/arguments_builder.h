#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qz/cli/arguments_view.h>
#include <qz/core/export.h>

namespace QZ {

/// Owns a list of arguments, and turns it into a command line.
class QZ_API ArgumentsBuilder {
 public:
  ArgumentsBuilder() = default;
  /// Drops one pair of quotes around the whole text and cuts it at every blank, also inside quotes.
  explicit ArgumentsBuilder(const std::string& text);
  explicit ArgumentsBuilder(const ArgumentsView& arguments);

  void Append(const std::string& argument);
  void Append(const ArgumentsView& arguments);
  /// False when there is no such argument.
  bool Erase(std::uint64_t position);

  /// Valid until this builder changes or goes.
  ArgumentsView BuildView();
  /// A command line that `Execute` splits back into these arguments, except that empty ones vanish.
  std::string ToCommand() const;

 private:
  std::vector<std::string> arguments_;
  std::vector<const char*> pointers_;
};

}  // namespace QZ
