/*
 * Pins down how Binary shares, splits, compares and releases its bytes, and how it goes to and
 * from Base64. Several cases hold the same content twice, as a Binary of one or more pieces and as
 * plain text, and require the same answer from both. chainOf builds the pieced form and shapeOf
 * shows where the pieces fall.
 */
#include <gtest/gtest.h>

#include <thread>

#include <qz/core/binary.h>

#include "bytes.h"

namespace QZ::Testing {
namespace {

TEST(Binary, TheLastCopyRunsTheDeleterOnceOnItsOwnThread) {
  // The deleter captures nothing, so its log has to be static, and a repeated run must clear it
  // first.
  static std::vector<std::thread::id> deletions;
  deletions.clear();
  const BinaryDeleter record = [](const void*) { deletions.push_back(std::this_thread::get_id()); };

  // A zero-length Binary does not call its deleter, or the log would not be empty further down.
  EXPECT_TRUE(Binary("abc", 0, record).Empty());
  Binary original("abcdef", 6, record);
  // Each slice keeps the shared bytes alive, so they outlive the original.
  Binary last({original.Extract(0, 2), original.Extract(3, 2)});
  {
    std::vector<std::jthread> copiers;
    for (int i = 0; i < 4; ++i) {
      copiers.emplace_back([copy = original] {
        for (int n = 0; n < 1000; ++n) EXPECT_EQ(copy.Extract(1, 2).View(), "bc");
      });
    }
    // The copiers may still be running here. The jthreads join when the block ends and their
    // copies go with them, which leaves the pieces in `last` as the only holders.
    original = {};
  }
  EXPECT_TRUE(deletions.empty());

  std::thread dropper([&] { last = {}; });
  // The id has to be read before the join, since a joined thread reports an empty one.
  const std::thread::id id = dropper.get_id();
  dropper.join();
  EXPECT_EQ(deletions, std::vector{id});
}

TEST(Binary, TheDeleterGetsTheOwnerOrElseTheData) {
  static std::vector<const void*> released;
  const BinaryDeleter record = [](const void* what) { released.push_back(what); };
  const char bytes[] = "abc";
  const int owner = 0;
  const struct {
    const void* owner;
    const void* expected;
  } cases[] = {{&owner, &owner}, {nullptr, bytes}};
  for (const auto& [given, expected] : cases) {
    released.clear();
    // Both temporaries die at the end of this statement, so the log is complete on the next line.
    // The deleter gets the start of the data even though the slice begins at byte 1.
    Binary(bytes, 3, record, given).Extract(1, 1);
    EXPECT_EQ(released, std::vector{expected});
  }
}

TEST(Binary, CopiesAndRangesShareTheBytes) {
  Binary whole = Binary::Copy("012345");
  EXPECT_TRUE(whole.IsUnique());
  const Binary copy = whole;
  EXPECT_FALSE(whole.IsUnique());
  EXPECT_TRUE(copy.IsSameBinary(whole));
  EXPECT_FALSE(Binary::Copy("012345").IsSameBinary(whole));
  EXPECT_EQ(BinarySlice(whole).GetData(), whole.GetData());

  const char* third = whole.View().data() + 2;
  // The length is cut to what is left. A plain sum of 2 and SIZE_MAX would wrap round to 1.
  EXPECT_EQ(whole.Extract(2, SIZE_MAX).GetData(), third);
  EXPECT_EQ(whole.Extract(third, 3).View(), "234");
  EXPECT_EQ(whole.Extract(6, 1).GetData(), nullptr);

  const Binary& alias = whole;
  whole = alias;
  EXPECT_EQ(whole.View(), "012345");
}

TEST(Binary, ChainsAreFlatAndHaveNoEmptyPieces) {
  EXPECT_TRUE(chainOf({"", ""}).Empty());
  EXPECT_EQ(chainOf({"", "abc", ""}).View(), "abc");

  Binary chain({Binary::Copy("ab"), Binary(), chainOf({"c", "d"})});
  EXPECT_EQ(shapeOf(chain), "ab+c+d");
  EXPECT_EQ(chain.end() - chain.begin(), 3);
  // Several pieces have no single address, so the pointer is null until a BinarySlice joins them.
  EXPECT_EQ(chain.GetData(), nullptr);
  EXPECT_EQ(BinarySlice(chain).View(), "abcd");

  // The source lives inside the chain being overwritten, so it must be held before the old pieces
  // go.
  chain = chain.GetPieces()[1];
  EXPECT_EQ(chain.View(), "c");
}

TEST(Binary, ExtractsEveryRangeOfAChain) {
  const Binary chain = chainOf({"01", "23", "45"});
  EXPECT_EQ(shapeOf(chain.Extract(1, 4)), "1+23+4");
  EXPECT_TRUE(chain.Extract(2, 2).IsSameBinary(chain.GetPieces()[1]));
  // Offsets and lengths run past the six bytes, so clamping is compared with StringView::Sub too.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length < 8; ++length) {
      EXPECT_EQ(chain.Extract(offset, length).ToString(), StringView("012345").Sub(offset, length));
    }
  }
}

TEST(Binary, ComparesLikeItsBytesWhateverItsForm) {
  std::vector<Binary> all;
  for (const StringView text : {"", "ab", "abc", "abcd", "abdc", "z", "\xE9z"}) {
    // A cut at either end leaves an empty piece, which chains drop, so plain and two-piece forms
    // both occur. The text with \xE9 shows that bytes order as unsigned.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      all.push_back(chainOf({text.Sub(0, cut), text.Sub(cut)}));
  }
  for (const Binary& a : all) {
    for (const Binary& b : all) {
      SCOPED_TRACE(shapeOf(a) + " and " + shapeOf(b));
      const std::string bytes = b.ToString();
      EXPECT_EQ(a == b, a.ToString() == bytes);
      EXPECT_EQ(a.IsEqual(bytes.data(), bytes.size()), a.ToString() == bytes);
      EXPECT_EQ(a < b, a.ToString() < bytes);
    }
  }
}

TEST(Base64, EncodesTheStandardWayAndDecodesLeniently) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},        {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"fooba", "Zm9vYmE="}, {"\xFB\xFF\xBF", "+/+/"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(Binary::Copy(bytes).ToBase64(), text);
    EXPECT_EQ(Binary::FromBase64(text).ToString(), bytes);
  }
  // The three-byte group spans both pieces, so encoding cannot restart at a piece border.
  EXPECT_EQ(chainOf({"f", "oo"}).ToBase64(), "Zm9v");
  EXPECT_EQ(Binary::FromBase64("-_.,").View(), "\xFB\xFF\xBF");
  // Unknown characters count as zero bits: Y is 24, or 011000, which makes the first byte 0x60.
  EXPECT_EQ(Binary::FromBase64("Y \xFF!").ToString(), fromHex("60 00 00"));
  EXPECT_TRUE(Binary::FromBase64("Zm9").Empty());
}

}  // namespace
}  // namespace QZ::Testing
