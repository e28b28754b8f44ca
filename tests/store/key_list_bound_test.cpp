// What one request for a list of new keys may cost a master.

#include "store/simple_requests.h"
#include "store_fixtures.h"

namespace QZ::Testing {
namespace {

constexpr U64 kFirstKey = 0x1'0000'0001;
constexpr U64 kListed = SimpleRequests::kMaxListedKeys;

// The type byte comes back in front of the answer: 35 is 0x23. The last two parts are the name's
// length and the name.
std::string createKeysList(U64 count) { return wire(U8{35}, count, U64{0}, U32{1}, "k"); }

/// The answer's count, then its first and last keys.
std::tuple<U64, U64, U64> summaryOf(const std::string& answer) {
  // Behind the type byte the numbers lie at odd offsets, so they are copied out and not read
  // through a pointer.
  const auto numberAt = [&](std::size_t offset) {
    U64 number = 0;
    answer.copy(reinterpret_cast<char*>(&number), sizeof number, offset);
    return number;
  };
  return {numberAt(1), numberAt(1 + sizeof(U64)), numberAt(answer.size() - sizeof(U64))};
}

class KeyListBound : public ::testing::Test {
 protected:
  TestHypervisor hypervisor;
  const Context context = hypervisor.GetContext();
  Store honest{context, "s"};
  RawStoreNode stranger{context};
};

TEST_F(KeyListBound, AListBeyondOneAnswerIsRefusedBeforeAnyKeyIsMadeAndReportedOnce) {
  // 23 bytes that once asked for 671 MB.
  constexpr U64 kHuge = 83'886'079;
  for (const U64 count : {kHuge, kListed + 1, U64{1} << 40}) {
    EXPECT_EQ(stranger.Ask(createKeysList(count)).size(), 0U) << count;
  }
  EXPECT_EQ(hypervisor.Errors().Count("new keys in one answer"), 1U);

  // The refused lists have used up no numbers: a fresh master's first key is still the next one.
  EXPECT_EQ(numberOf(honest.CreateKey("mine")), kFirstKey);
  EXPECT_EQ(numberOf(honest.CreateKey("other")), kFirstKey + 1);
}

TEST_F(KeyListBound, AListOfAsManyAsOneAnswerCarriesIsAnsweredWhole) {
  honest.CreateKeys(3, "before");
  const std::string answer = stranger.Ask(createKeysList(kListed));
  ASSERT_EQ(answer.size(), 1 + sizeof(U64) * (kListed + 1));
  EXPECT_EQ(answer.front(), '\x23');
  // Three keys were made before, so the list runs from kFirstKey + 3 to kFirstKey + 3 + kListed -
  // 1.
  EXPECT_EQ(summaryOf(answer), std::make_tuple(kListed, kFirstKey + 3, kFirstKey + 2 + kListed));
  EXPECT_EQ(numberOf(honest.CreateKey()), kFirstKey + 3 + kListed);
  EXPECT_EQ(hypervisor.Errors().Count("new keys in one answer"), 0U);
}

}  // namespace
}  // namespace QZ::Testing
