// A selection that may not wait, in a grid: it takes a free node of a linked hypervisor, and is refused at
// once, with no error, where none is free anywhere.

#include <chrono>

#include "grid_fixture.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::StartsWith;

TEST(ImpatientSelection, TakesAFreeNodeOfTheOtherHypervisorAndIsRefusedAtOnceWhereNoneIsFree) {
  HypervisorProcess a(inTestMode());
  HypervisorProcess b(inTestMode());
  link(a, {&b});
  ChildProcess worker(namedWorker("w", "B"), b.ClientVariables());
  ASSERT_TRUE(worker.WaitForOutput("ready"));
  GridClient client(a);
  for (const Criterion& criterion : {Criterion::Timeout(0), Criterion().WithTimeout(-5)})
    EXPECT_THAT(client.NameOf("w", criterion), StartsWith("B "));

  const auto start = std::chrono::steady_clock::now();
  const NodeId refused = client->Select("nobody", Criterion::Timeout(0));
  EXPECT_TRUE(waitForStatus(refused, Status::kClosed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(countInOutput(a, "ERROR") + countInOutput(b, "ERROR"), 0)
      << a.Process().Output() << b.Process().Output();
}

}  // namespace
}  // namespace QZ
