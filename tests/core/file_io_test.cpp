/*
 * Checks whole-file reading and writing into the library's byte, string and Unicode types. Bytes
 * must come back unchanged, while text that is not valid UTF-8 is converted from Latin-1. Failed
 * calls must return false, and what they leave in the target depends on its type.
 */
#include <gtest/gtest.h>

#include <qz/core/file_io.h>

#include "bytes.h"
#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

TEST(FileIo, WritesAndReadsWholeFiles) {
  const TempDir dir;
  // The old file is longer than anything written below, so a write that did not truncate would
  // leave a tail.
  const std::string path = dir.Write("file", std::string(100'000, 'o'));
  for (const std::size_t size : {10'000, 4094, 0}) {
    // With the line ending the sizes are 10,002, 4096 and 0 bytes.
    const Binary content = chainOf({std::string(size, '\xE9'), size != 0 ? "\r\n" : ""});
    ASSERT_TRUE(writeFile(path, content));
    EXPECT_EQ(dir.Read("file"), content.ToString());
    Binary read = Binary::Copy("old");
    ASSERT_TRUE(readFile(path, read));
    EXPECT_TRUE(read == content);
  }

  std::string status;
  EXPECT_TRUE(readFile("/proc/self/status", status)) << "its reported size is 0";
  EXPECT_TRUE(status.starts_with("Name:"));
}

TEST(FileIo, TextThatIsNotUtf8IsReadAsLatin1) {
  const TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"\xE9", "\xC3\xA9"}, {"é😀\r\n", "é😀\r\n"}, {"\xC3\xA9\xE9", "Ã©é"}, {"", ""}};
  for (const auto& [stored, expected] : cases) {
    const std::string path = dir.Write("file", stored);
    ZRTUnicodeString text("old");
    EXPECT_TRUE(readFile(path, text));
    EXPECT_EQ(toUtf8String(text), expected);

    char* buffer = nullptr;
    // Starts at 1 so that the empty file has to reset it. That file yields a null buffer, and the
    // caller frees what it gets.
    std::size_t size = 1;
    EXPECT_TRUE(readFile(path, buffer, size));
    EXPECT_STREQ(buffer, expected.empty() ? nullptr : expected.c_str());
    EXPECT_EQ(size, expected.size());
    deallocateArrayChar(buffer);
  }
}

TEST(FileIo, ReportsFailedReadsAndWrites) {
  const TempDir dir;
  // A C string would end at the zero byte and name the existing file, so the path must be refused
  // whole.
  const std::string cutShort = dir.Write("file", "x") + '\0' + ".json";
  for (const std::string& path : {dir.Path(), dir.Path("missing/file"), cutShort}) {
    Binary bytes = Binary::Copy("kept");
    std::string text = "cleared";
    EXPECT_FALSE(readFile(path, bytes)) << path;
    EXPECT_FALSE(readFile(path, text));
    // A failed read leaves a Binary as it was but clears a std::string.
    EXPECT_EQ(bytes.View(), "kept");
    EXPECT_EQ(text, "");
    EXPECT_FALSE(writeFile(path, "x"));
  }
  EXPECT_FALSE(writeFile("/dev/full", "fails on closing"));
  EXPECT_FALSE(writeFile("/dev/full", Binary::Copy(std::string(1 << 16, 'x'))));
}

}  // namespace
}  // namespace QZ::Testing
