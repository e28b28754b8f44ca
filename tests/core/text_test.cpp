/*
 * Covers the edges of the text types: null pointers, positions out of range, UTF-8 that is cut or
 * ill-formed, and the mark that tells text from binary in messages and buffers.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include <qz/core/message.h>

#include "bytes.h"

namespace QZ::Testing {
namespace {

TEST(StringView, ToleratesNullPointersAndPositionsOutOfRange) {
  const char* null = nullptr;
  EXPECT_EQ(StringView(null, 5).Size(), 0u);
  EXPECT_EQ(StringView(null), StringView(""));

  const StringView abc = "abc";
  EXPECT_EQ(abc.Sub(1, 100), "bc");
  EXPECT_EQ(abc.Sub(7, 1), "");
  StringView cut = abc;
  cut.RemovePrefix(10);
  // Removing 10 of 3 characters stops at the end, so the view is empty but still points into the
  // same text.
  EXPECT_EQ(cut.Data(), abc.Data() + 3);
  cut = abc;
  cut.RemoveSuffix(10);
  EXPECT_TRUE(cut.Data() == abc.Data() && cut.Size() == 0);

  std::ostringstream out;
  // The empty view writes nothing, and the width of 9 does not pad the one after it.
  out << StringView() << std::setw(9) << abc.Sub(0, 2);
  EXPECT_EQ(out.str(), "ab");
}

TEST(UnicodeString, CountsUtf16Units) {
  ZRTUnicodeString text("aé€😀");
  const std::u16string expected = u"aé€😀";
  ASSERT_EQ(text.GetLengthInChar(), expected.size());
  // The index runs one past the last unit, where both strings read as zero.
  for (std::size_t i = 0; i <= expected.size(); ++i) EXPECT_EQ(text[i].GetCode(), expected[i]) << i;

  // The emoji takes two of the five UTF-16 units, so a length of 4 cuts its pair in half and
  // leaves a replacement character. Growing from 2 to 3 adds a NUL, which makes 1 + 2 + 1 = 4
  // bytes of UTF-8.
  text.Resize(4);
  EXPECT_EQ(text, "aé€\uFFFD");
  text.Resize(2);
  text.Resize(3);
  EXPECT_EQ(toUtf8String(text), std::string("aé\0", 4));
}

TEST(UnicodeString, KeepsIllFormedBytes) {
  // The first case is a surrogate pair with each half encoded on its own, which counts as two
  // units. The last encodes a value above U+10FFFF and counts as one.
  const std::pair<std::string, std::size_t> cases[] = {{"\xED\xA0\xBD\xED\xB8\x80", 2},
                                                       {"a\xE2\x82", 3},
                                                       {"\x80\x80", 2},
                                                       {"\xFF", 1},
                                                       {"\xF4\xBF\xBF\xBF", 1}};
  for (const auto& [bytes, length] : cases) {
    const ZRTUnicodeString text = fromUtf8String(bytes);
    EXPECT_EQ(text.GetLengthInChar(), length);
    std::size_t size = 0;
    // With a null buffer the call only reports the size needed.
    text.ConvertToUTF8(nullptr, size);
    std::string converted(size, '?');
    text.ConvertToUTF8(converted.data(), size);
    EXPECT_EQ(converted, bytes);
  }
}

TEST(Message, TextStaysTextThroughCopiesAndRanges) {
  EXPECT_TRUE(Message(std::string()).IsString());
  EXPECT_TRUE(Message(static_cast<const char*>(nullptr)).IsString());
  EXPECT_TRUE(Message(Message("").AsBinary()).IsString());
  EXPECT_FALSE(Message("abc").Extract(1, 1).IsBinary());
  EXPECT_TRUE(Message(Binary()).IsBinary());
  EXPECT_TRUE(Message(Binary::Copy("abc")).IsBinary());
  EXPECT_TRUE(Binary({Message("a"), Message("b")}).IsBinary());
  EXPECT_EQ(Message(chainOf({"\xC3", "\xA9"})).AsString(), "é");
}

TEST(Message, RangesOfOneBufferAreMarkedApart) {
  const Binary buffer = Binary::Copy("textdata");
  Binary text = buffer.Extract(0, 4);
  // The text mark and the reception size belong to this range, not to the buffer whose bytes it
  // shares.
  text.SetText();
  text.SetReceptionSize(6);
  EXPECT_TRUE(Message(text).IsString());
  EXPECT_EQ(Binary(text).GetReceptionSize(), 6u);
  EXPECT_TRUE(buffer.IsBinary());
  EXPECT_EQ(buffer.GetReceptionSize(), 0u);
}

}  // namespace
}  // namespace QZ::Testing
