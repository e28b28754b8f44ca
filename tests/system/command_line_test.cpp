#include "system/command_line.h"

#include <gtest/gtest.h>

namespace QZ {
namespace {

using Arguments = std::vector<std::string>;

TEST(CommandLine, Splits) {
  const std::pair<const char*, Arguments> cases[] = {
      {" \t", {}},
      {"  a \t b ", {"a", "b"}},
      {R"("a b" "" c\"d)", {"a b", "", "c\"d"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"(a\\b c\ d\)", {R"(a\\b)", "c\\", "d\\"}},
      {R"("a\\" b\\\"c)", {"a\\", R"(b\"c)"}},
      {"'a b' $HOME;*", {"'a", "b'", "$HOME;*"}},
      {R"(a "never closed)", {"a", "never closed"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(splitCommandLine(line), expected) << line;
}

TEST(CommandLine, QuotingSurvivesSplittingForEveryShortArgument) {
  Arguments all{""};
  for (size_t i = 0; all[i].size() < 5; ++i) {
    for (const char c : {'a', ' ', '\t', '"', '\\'}) all.push_back(all[i] + c);
  }
  for (const std::string& argument : all) {
    const Arguments arguments{argument, "next", argument};
    ASSERT_EQ(splitCommandLine(joinCommandLine(arguments)), arguments);
  }
  EXPECT_EQ(joinCommandLine({"run", "-q", "a b"}), R"(run -q "a b")");
}

TEST(CommandLine, NamesTheProgram) {
  EXPECT_EQ(commandLineProgram("run"), "run");
  EXPECT_EQ(commandLineProgram("run -q now"), "run");
  EXPECT_EQ(commandLineProgram(R"("my tools/run" -q)"), R"("my tools/run")");
}

}  // namespace
}  // namespace QZ
