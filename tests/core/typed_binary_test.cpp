/*
 * Builds blobs of named, tagged entries by hand, lets TypedBinaryReader walk them with a visitor,
 * and compares what comes out. Most checks go through Rewriter, which passes each visited entry to
 * a TypedBinaryWriter, so equal bytes show that reader and writer agree on the layout.
 */
#include <gtest/gtest.h>

#include <qz/core/typed_binary.h>

#include "bytes.h"

namespace QZ::Testing {
namespace {

const std::string kHeader = "54 42 01 00 ";
// An entry is the length of its name in 4 bytes, lowest first, then the name (78 is x), a tag byte
// (05 for Int32) and the value, here 7 in 4 bytes.
const std::string kXIsSeven = "01 00 00 00 78 05 07 00 00 00 ";

/// Writes each entry again, through the write that matches the visit it came to.
class Rewriter : public TypedBinaryVisitor {
 public:
// Each use makes two overrides, one for a single value and one for an array. A failed write
// returns false, which ends the walk.
#define REWRITE(Name, Type)                                                                   \
  bool Visit(const ZRTUnicodeString& name, Type value) override {                             \
    return writer.Write##Name(name, value) == kOk;                                            \
  }                                                                                           \
  bool Visit(const ZRTUnicodeString& name, std::size_t count, const Type*& values) override { \
    return writer.WriteArray##Name(name, values, count) == kOk &&                             \
           TypedBinaryVisitor::Visit(name, count, values);                                    \
  }
  // clang-format off
  REWRITE(Bool, bool)
  REWRITE(Int8, std::int8_t)   REWRITE(Uint8, std::uint8_t)
  REWRITE(Int16, std::int16_t) REWRITE(Uint16, std::uint16_t)
  REWRITE(Int32, std::int32_t) REWRITE(Uint32, std::uint32_t)
  REWRITE(Int64, std::int64_t) REWRITE(Uint64, std::uint64_t)
  REWRITE(Float, float)        REWRITE(Double, double)

  bool Visit(const ZRTUnicodeString& name, const Binary& bytes) override {
    // clang-format on
    return writer.WriteBuffer(name, bytes) == kOk;
  }
  bool Visit(const ZRTUnicodeString& name, const ZRTUnicodeString& value) override {
    return writer.WriteString(name, value) == kOk;
  }
  bool Visit(const ZRTUnicodeString& name, const std::vector<ZRTUnicodeString>& values) override {
    return writer.WriteStrings(name, values) == kOk;
  }

  TypedBinaryWriter writer;
};

// Gives kOk when all entries were visited, kNothingDone when the visitor returned false, and kFail
// when the blob is malformed.
ResultCode walk(const std::string& blob, TypedBinaryVisitor& visitor) {
  return TypedBinaryReader(Binary::Copy(blob)).Apply(visitor);
}

/// One entry for each tag, in tag order.
std::vector<std::string> entriesOfEveryTag() {
  // Counts of elements take 8 bytes, while lengths of names and strings take 4.
  const std::string two = fromHex("02 00 00 00 00 00 00 00");
  const std::string text = fromHex("02 00 00 00 c3 a9");
  std::vector<std::string> scalars{"\1"};
  // The widths follow the tags: the signed and unsigned integers in pairs, then float and double.
  for (const std::size_t width : {1, 1, 2, 2, 4, 4, 8, 8, 4, 8}) {
    scalars.push_back(fromHex("81 02 03 84 05 06 07 88").substr(0, width));
  }
  std::vector<std::string> values = scalars;
  // With Bool and the ten numbers at tags 0 to 10, the string gets 11 and the list of strings 12.
  // The arrays of the eleven scalar types follow as 13 to 23, and the bytes come last as 24.
  values.insert(values.end(), {text, two + text + text});
  for (const std::string& scalar : scalars) values.push_back(two + scalar + scalar);
  values.push_back(two + "ab");

  std::vector<std::string> entries;
  // The tag is the number of entries made so far, so the order of values must match the order of
  // tags.
  for (const std::string& value : values) entries.push_back(text + static_cast<char>(entries.size()) + value);
  return entries;
}

TEST(TypedBinary, HasAFixedLayout) {
  TypedBinaryWriter writer;
  EXPECT_EQ(writer.WriteInt32("x", 7), kOk);
  EXPECT_EQ(writer.CreateBinary().View(), fromHex(kHeader + kXIsSeven));
}

TEST(TypedBinary, EveryTagRoundTrips) {
  const auto entries = entriesOfEveryTag();
  ASSERT_EQ(entries.size(), 25u);
  std::string blob = fromHex(kHeader);
  for (const std::string& entry : entries) blob += entry;
  for (const char* tag : {"0c", "17", "18"}) {
    blob += fromHex(std::string("00 00 00 00 ") + tag + " 00 00 00 00 00 00 00 00");  // no name, no elements
  }

  Rewriter rewriter;
  EXPECT_EQ(walk(blob, rewriter), kOk);
  EXPECT_EQ(rewriter.writer.CreateBinary().View(), blob);
  // The base visitor accepts each entry, so a class needs to override only the visits it cares
  // about.
  TypedBinaryVisitor indifferent;
  EXPECT_EQ(walk(blob, indifferent), kOk);
}

TEST(TypedBinary, AMalformedEntryFailsAfterThoseBeforeIt) {
  // Tag 0x19 is 25, one past the last. For the doubles below, 2^61 elements of 8 bytes make 2^64,
  // which wraps to 0 in 64 bits, so a plain multiplication would seem to fit the blob.
  std::vector<std::string> malformed{fromHex("00 00 00 00 19 00")};
  for (const char* tag : {"0c", "17", "18"}) {  // strings, doubles and bytes with a count of 2^61
    malformed.push_back(fromHex(std::string("00 00 00 00 ") + tag + " 00 00 00 00 00 00 00 20 00"));
  }
  for (const std::string& entry : entriesOfEveryTag()) {
    // Starts at 1, because a cut to nothing would leave a well-formed blob.
    for (std::size_t size = 1; size < entry.size(); ++size) malformed.push_back(entry.substr(0, size));
  }

  const std::string good = fromHex(kHeader + kXIsSeven);
  for (const std::string& entry : malformed) {
    Rewriter rewriter;
    EXPECT_EQ(walk(good + entry, rewriter), kFail) << testing::PrintToString(entry);
    EXPECT_EQ(rewriter.writer.CreateBinary().View(), good);
  }
}

TEST(TypedBinary, ChecksTheHeaderAndStopsWhenAsked) {
  struct Stopper : TypedBinaryVisitor {
    using TypedBinaryVisitor::Visit;
    bool Visit(const ZRTUnicodeString&, std::int32_t) override { return false; }
  } stopper;
  EXPECT_EQ(walk(fromHex(kHeader), stopper), kOk);
  // The trailing ff is malformed, yet the result is not kFail: the reader stops at the entry that
  // was turned down and does not look at what follows.
  EXPECT_EQ(walk(fromHex(kHeader + kXIsSeven + "ff"), stopper), kNothingDone);
  for (const char* header : {"", "54 42 01", "54 42 02 00", "42 54 01 00"}) {
    EXPECT_EQ(walk(fromHex(header), stopper), kFail) << header;
  }
}

}  // namespace
}  // namespace QZ::Testing
