#pragma once

#include <string>
#include <string_view>

namespace QZ::Testing {

/// The running program's own file.
std::string ownProgram();

/// A program or plugin of this build, such as "QZHypervisor"; without a name, their folder.
std::string binPath(std::string_view name = {});

/// A file of the source tree, such as "examples/echo.json".
std::string sourcePath(std::string_view relative);

}  // namespace QZ::Testing
