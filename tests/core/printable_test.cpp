#include "core/printable.h"

#include <gtest/gtest.h>

namespace QZ::Testing {
namespace {

TEST(Printable, EscapesWhatCouldBreakALineAndNothingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, aé€😀 and a \\ stay", "plain text, aé€😀 and a \\ stay"},
      {"one\ntwo\r\n\tthree", R"(one\ntwo\r\n\tthree)"},
      {"nul\0 bell\a escape\x1b[2J delete\x7f unit\x1f"s,
       R"(nul\x00 bell\x07 escape\x1b[2J delete\x7f unit\x1f)"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(printable(text), expected) << text;
    EXPECT_EQ(printable(expected), expected) << "twice: " << text;
  }
}

}  // namespace
}  // namespace QZ::Testing
