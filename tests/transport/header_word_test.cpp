/*
 * Checks that header words are written in one, four or eight bytes and read back unchanged, and
 * that input which is too short or names a type that may not travel parses to the invalid word.
 */
#include "transport/header_word.h"

#include <gtest/gtest.h>

#include "transport/test_peers.h"

namespace QZ::Testing {
namespace {

using namespace HeaderWord;

uint64_t parseText(const std::string& bytes) { return Parse(bytesOf(bytes).data(), bytes.size()); }

TEST(HeaderWord, TravelsInOneFourOrEightBytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {Make(false), "00"},
      {SetTrace(Make(false, HeaderType::kControl)), "22"},
      {Make(true, HeaderType::kNodeStopping), "8C"},
      {Make(true, 5, HeaderType::kEndOfRequest), "85 00 00 05"},
      {Make(false, 0x1234567, HeaderType::kRequest), "03 23 45 67"},
      {MakeLong(Make(true), 7), "C0 00 00 00 00 00 00 07"},
      {MakeLong(Make(false, 9, HeaderType::kAnswer), 0xFFFFFFFE), "44 00 00 09 FF FF FF FE"},
  };
  for (const auto& [word, hex] : cases) {
    uint8_t bytes[kMaxEncodedSize];
    Write(word, bytes);
    EXPECT_EQ(std::string(bytes, bytes + EncodedSize(word)), fromHex(hex));
    // The text after the word must not change the result: Parse has to tell from the first bytes
    // how many belong to the word.
    EXPECT_EQ(parseText(fromHex(hex) + "payload"), word) << hex;
  }
}

TEST(HeaderWord, ShortInputAndTypesThatNeverTravelAreInvalid) {
  EXPECT_EQ(Parse(nullptr, 4), 0x0100000000000000u);
  for (const char* hex : {"", "0D", "81", "06 00 00 00 00 00 00 00", "03 12 34", "43 00 00 00 00 00 00"}) {
    EXPECT_EQ(parseText(fromHex(hex)), Invalid()) << hex;
  }
}

}  // namespace
}  // namespace QZ::Testing
