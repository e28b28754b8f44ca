#include <gtest/gtest.h>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>

#include "bytes.h"

namespace QZ::Testing {
namespace {

BinaryReader readerOf(const std::string& hex) { return BinaryReader(Binary::Copy(fromHex(hex))); }

TEST(BinaryWriter, GrowsIntoAChainThatReadsBack) {
  const auto write = [](bool contiguous) {
    BinaryWriter writer(4);
    writer.WriteInt32(1);
    writer.WriteInt64(-2);
    return writer.CreateBinary(contiguous);
  };
  const Binary chain = write(false);
  EXPECT_EQ(shapeOf(chain), fromHex("01 00 00 00") + "+" + fromHex("fe ff ff ff ff ff ff ff"));
  EXPECT_FALSE(write(true).IsSliced());
  EXPECT_TRUE(chain == write(true));

  BinaryReader reader(chain);
  std::int32_t first = 0;
  std::int64_t second = 0;
  EXPECT_EQ(reader.ReadInt32(first), kOk);
  EXPECT_EQ(reader.ReadInt64(second), kOk);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, -2);
  EXPECT_FALSE(reader.Remains());
}

TEST(BinaryWriter, HandsItsContentOverInEveryFormAndStartsAfresh) {
  BinaryWriter writer;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    writer.WriteBuffer(std::to_string(i));
    expected += std::to_string(i);
  }
  EXPECT_EQ(writer.GetSize(), expected.size());
  const Message message = writer.CreateMessage();
  EXPECT_TRUE(message.IsString());
  EXPECT_EQ(message.View(), expected);

  EXPECT_TRUE(writer.CreateBinary().Empty());
  EXPECT_TRUE(writer.CreateMessage().IsString());
  writer.WriteBuffer(message, BinaryCopyMode::kShare);
  EXPECT_TRUE(writer.CreateBinary().IsBinary());

  writer.WriteString("abc");
  std::size_t size = 0;
  const char* raw = writer.CreateBinary(size);
  EXPECT_EQ(Binary(raw, size, deallocateArrayChar).ToString(), fromHex("03 00 00 00 61 62 63"));
  EXPECT_EQ(BinaryWriter::FromString("abc").View(), fromHex("03 00 00 00 61 62 63"));
}

TEST(BinaryWriter, SharesOnlyWhatTheModeAllows) {
  const std::string large(1 << 20, 'x');
  const Binary owned = Binary::Copy(large);
  const Binary borrowed(large.data(), large.size(), noDeallocate);
  const auto shares = [](const Binary& bytes, BinaryCopyMode mode) {
    BinaryWriter writer(16);
    writer.WriteChar('<');
    EXPECT_EQ(writer.WriteBuffer(bytes, mode), kOk);
    writer.WriteChar('>');
    const Binary result = writer.CreateBinary();
    EXPECT_TRUE(result.ToString() == "<" + bytes.ToString() + ">");
    return result.Extract(1, 1).GetData() == bytes.Extract(0, 1).GetData();
  };
  EXPECT_FALSE(shares(owned, BinaryCopyMode::kCopy));
  EXPECT_TRUE(shares(borrowed.Extract(0, 3), BinaryCopyMode::kShare));
  EXPECT_TRUE(shares(owned, BinaryCopyMode::kAutomatic));
  EXPECT_FALSE(shares(owned.Extract(1, SIZE_MAX), BinaryCopyMode::kAutomatic));
  EXPECT_FALSE(shares(borrowed, BinaryCopyMode::kAutomatic));
  EXPECT_TRUE(shares(Binary({owned, borrowed}), BinaryCopyMode::kAutomatic));
  EXPECT_FALSE(shares(Binary({borrowed, owned}), BinaryCopyMode::kAutomatic));
}

TEST(BinaryWriter, RefusedWritesLeaveTheContentAlone) {
  BinaryWriter writer;
  const double value = 0;
  writer.WriteChar('a');
  EXPECT_EQ(writer.WriteBuffer("", 0), kNothingDone);
  EXPECT_EQ(writer.WriteArrayDouble(&value, (std::size_t{1} << 61) + 1), kOutOfMemory);
  EXPECT_EQ(writer.WriteBuffer(&value, SIZE_MAX), kOutOfMemory);
  writer.WriteChar('b');
  EXPECT_EQ(writer.CreateStdString(), "ab");
}

TEST(BinaryReader, FailedReadsClearTheirOutputAndKeepThePosition) {
  BinaryReader reader = readerOf("01 02 03");
  std::int32_t number = 5;
  const std::int16_t* array = nullptr;
  const char* pointer = "";
  Binary bytes = Binary::Copy("x");
  EXPECT_EQ(reader.ReadInt32(number), kFail);
  EXPECT_EQ(reader.ReadArrayInt16(2, array), kFail);
  EXPECT_EQ(reader.ReadArrayInt16((std::size_t{1} << 63) + 1, array), kFail);
  EXPECT_EQ(reader.ReadArrayInt16(0, array), kOk);
  EXPECT_EQ(reader.ReadBuffer(0, pointer), kFail);
  EXPECT_EQ(reader.ReadBinary(0, bytes), kFail);
  EXPECT_EQ(reader.ReadBinary(4, bytes), kFail);
  EXPECT_EQ(reader.Seek(3), kFail);
  EXPECT_TRUE(number == 0 && !array && !pointer && bytes.Empty());
  EXPECT_EQ(reader.Tell(), 0u);

  EXPECT_EQ(reader.Seek(1), kOk);
  EXPECT_EQ(reader.ReadBinary(2, bytes), kOk);
  EXPECT_EQ(bytes.View(), "\2\3");
}

TEST(BinaryReader, RefusesStringsLongerThanWhatRemains) {
  BinaryReader reader = readerOf("05 00 00 00 61 62");
  std::string text = "kept";
  EXPECT_EQ(reader.ReadString(text), kFail);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(reader.Tell(), 4u);
  EXPECT_EQ(readerOf("00 00 00 00").ReadString(text), kOk);
  EXPECT_EQ(text, "");

  std::vector<std::string> texts{"old"};
  EXPECT_EQ(readerOf("01 00 00 00 61").ReadStrings(1, texts), kOk);
  EXPECT_EQ(texts, (std::vector<std::string>{"old", "a"}));
  EXPECT_EQ(readerOf("01 00 00 00 61").ReadStrings(SIZE_MAX, texts), kFail);
  EXPECT_TRUE(texts.empty());
}

TEST(BinaryReader, AnyByteButZeroIsTrue) {
  BinaryReader reader = readerOf("02 00 fe");
  bool single = false;
  const bool* array = nullptr;
  reader.ReadBool(single);
  ASSERT_EQ(reader.ReadArrayBool(2, array), kOk);
  EXPECT_TRUE(single);
  EXPECT_EQ(Binary(array, 2, deallocateArrayChar).ToString(), fromHex("00 01"));
}

}  // namespace
}  // namespace QZ::Testing
