#include <gtest/gtest.h>

#include <qz/cli/arguments_builder.h>
#include <qz/cli/run_arguments_parser.h>

#include "system/command_line.h"

namespace QZ {
namespace {

using Words = std::vector<std::string>;

Words wordsOf(const ArgumentsView& view) {
  Words words;
  for (std::uint64_t i = 0; i < view.Count(); ++i) words.push_back(view.Retrieves(i));
  return words;
}

TEST(Arguments, ViewFindsOptionsAndStaysInBounds) {
  const char* argv[] = {"prog", "--output", "f", "-o", "g", "-t"};
  const ArgumentsView view(6, argv);
  std::uint64_t index = 99;
  EXPECT_FALSE(view.Contains("-x", "--x", &index));
  EXPECT_EQ(index, 99u);
  EXPECT_TRUE(view.Contains("-o", "--output", &index));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(view.Retrieves("-o", "--output"), "f");
  EXPECT_EQ(view.Retrieves("-t", "--timeout"), "");
  EXPECT_EQ(wordsOf(view.Split(4)), (Words{"g", "-t"}));
  EXPECT_EQ(view.Split(7).Count(), 0u);
}

TEST(Arguments, BuilderCutsATextAtEveryBlank) {
  const std::pair<std::string, Words> cases[] = {{"", {}},
                                                 {"\"", {}},
                                                 {"a  b", {"a", "", "b"}},
                                                 {" a ", {"", "a"}},
                                                 {"\"a b\"", {"a", "b"}},
                                                 {"a \"b c\" d", {"a", "\"b", "c\"", "d"}}};
  for (const auto& [text, words] : cases)
    EXPECT_EQ(wordsOf(ArgumentsBuilder(text).BuildView()), words) << text;
  EXPECT_EQ(ArgumentsBuilder("a  b").ToCommand(), "a  b");
}

TEST(Arguments, BuiltCommandSplitsBackIntoItsArguments) {
  ArgumentsBuilder builder;
  for (const char* word : {"gone", R"(say "hi")", R"(c:\my dir\)", R"(a\"b)"}) builder.Append(word);
  EXPECT_TRUE(builder.Erase(0));
  EXPECT_FALSE(builder.Erase(3));
  EXPECT_EQ(builder.ToCommand(), R"("say \"hi\"" "c:\my dir\\" a\\\"b)");
  builder.Append(builder.BuildView());
  EXPECT_EQ(splitCommandLine(builder.ToCommand()), wordsOf(builder.BuildView()));
  EXPECT_EQ(builder.BuildView().Count(), 6u);
}

TEST(Arguments, LauncherOptionsEndAtThePreset) {
  ArgumentsBuilder full("prog -d --timeout 500 -o out preset -v y");
  RunArgumentsParser parser;
  ASSERT_TRUE(parser.Parse(full.BuildView()));
  EXPECT_TRUE(parser.IsDetach() && !parser.IsVerbose() && !parser.IsHelp());
  EXPECT_EQ(parser.GetTimeoutInMs(), 500);
  EXPECT_EQ(parser.GetOutputFileName(), "out");
  EXPECT_EQ(parser.GetPresetName(), "preset");
  EXPECT_EQ(wordsOf(parser.GetFollowArgs()), (Words{"-v", "y"}));

  EXPECT_FALSE(RunArgumentsParser().Parse(ArgumentsBuilder("prog").BuildView()));
  EXPECT_TRUE(RunArgumentsParser().Parse(ArgumentsBuilder("prog -v -o").BuildView()));
}

/// A launcher shows its user the text of what Parse throws, so that text must name the fault.
TEST(Arguments, WrongTimeOutsThrowTheirOwnTexts) {
  const auto failureOf = [](const char* command) -> std::string {
    try {
      RunArgumentsParser().Parse(ArgumentsBuilder(command).BuildView());
    } catch (const std::invalid_argument& e) {
      return std::string("invalid argument: ") + e.what();
    } catch (const std::out_of_range& e) {
      return std::string("out of range: ") + e.what();
    }
    return "none";
  };
  const struct {
    const char* command;
    std::string failure;
  } cases[] = {
      {"prog -t", "invalid argument: invalid stoi argument"},
      {"prog --timeout soon preset", "invalid argument: invalid stoi argument"},
      {"prog -t 99999999999 preset", "out of range: stoi argument out of range"},
      {"prog -t 500ms preset", "none"},
  };
  for (const auto& [command, failure] : cases) EXPECT_EQ(failureOf(command), failure) << command;
}

}  // namespace
}  // namespace QZ
