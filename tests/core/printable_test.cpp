/*
 * Runs tables of text through printable and printableExcerpt and compares the results byte for
 * byte.
 */
#include "core/printable.h"

#include <gtest/gtest.h>

namespace QZ::Testing {
namespace {

TEST(Printable, EscapesWhatCouldBreakALineOrStartAnEscapeAndNothingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, aé€😀 and a \\ stay", "plain text, aé€😀 and a \\ stay"},
      {"one\ntwo\r\n\tthree", R"(one\ntwo\r\n\tthree)"},
      {"nul\0 bell\a escape\x1b[2J delete\x7f unit\x1f"s,
       R"(nul\x00 bell\x07 escape\x1b[2J delete\x7f unit\x1f)"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85 nbsp\xc2\xa0"s,
       "csi\\xc2\\x9b2J nel\\xc2\\x85 nbsp\xc2\xa0"},
      {"lone\x9b"
       "2J cut\xe2\x82 long\xc0\xaf surrogate\xed\xa0\x80"s,
       R"(lone\x9b2J cut\xe2\x82 long\xc0\xaf surrogate\xed\xa0\x80)"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(printable(text), expected) << text;
    // A backslash stays as it is, so a second pass changes nothing. It also means that an escaped
    // line break and a typed \n look the same.
    EXPECT_EQ(printable(expected), expected) << "twice: " << text;
  }
}

TEST(Printable, AnExcerptIsCutBetweenCharactersAndEscapesAndSaysSo) {
  struct Case {
    std::string text;
    std::size_t maxBytes;
    std::string expected;
  };
  // maxBytes limits the escaped text without the note, while the note counts the bytes of the
  // source. "ab\x01cd" in 7 keeps ab (2), the escape (4) and c (1); in 5 the escape no longer
  // fits, so only ab stays. The euro sign takes 3 bytes, so "a€" needs 4.
  const Case cases[] = {
      {"short\n", 7, R"(short\n)"},
      {"abcdef", 4, "abcd [cut from 6 bytes]"},
      {"ab\ncd", 3, "ab [cut from 5 bytes]"},
      {"ab\x01"
       "cd",
       5, "ab [cut from 5 bytes]"},
      {"ab\x01"
       "cd",
       7, R"(ab\x01c [cut from 5 bytes])"},
      {"a\u20acb", 3, "a [cut from 5 bytes]"},
      {"a\u20acb", 4, "a\u20ac [cut from 5 bytes]"},
      {"a\xc2\x9b", 8, R"(a\xc2 [cut from 3 bytes])"},
      {"a\xe2\x82", 9, R"(a\xe2\x82)"},
  };
  for (const auto& [text, maxBytes, expected] : cases)
    EXPECT_EQ(printableExcerpt(text, maxBytes), expected) << text << " in " << maxBytes;
}

}  // namespace
}  // namespace QZ::Testing
