#include "hypervisor/grid/link_table.h"

#include <gmock/gmock.h>

#include "hypervisor/grid/grid_peer.h"

namespace QZ {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const HypervisorAddress kPeer("b", 4001, nullptr);

TEST(LinkTable, WaitDoublesWithEachFailureUntilTheLinkIsGivenUp) {
  LinkTable links(5, 3);
  links.AddLink(kPeer);
  double now = 1000;
  EXPECT_THAT(links.TakeDue(now), ElementsAre(kPeer));
  for (const double wait : {10, 20, 40}) {
    links.SetResult(kPeer, LinkResult::kFailed);
    links.AddLink(kPeer);
    links.Expire(now);
    EXPECT_THAT(links.TakeDue(now + wait), IsEmpty());
    EXPECT_THAT(links.TakeDue(now += wait + 0.5), ElementsAre(kPeer));
  }

  LinkTable restored = links;
  restored.SetResult(kPeer, LinkResult::kSucceeded);
  EXPECT_THAT(restored.TakeDue(now + 5.5), ElementsAre(kPeer));

  links.SetResult(kPeer, LinkResult::kFailed);
  links.Expire(now);
  EXPECT_FALSE(links.Contains(kPeer));
}

TEST(LinkTable, StopSpreadsWithItsTimeAndIsForgottenAfterAMinute) {
  LinkTable witness(5, 16);
  witness.Stop(kPeer, 100);
  LinkTable links(5, 16);
  links.AddLink(kPeer);
  links.MergeStopped({JSON::JIStream(witness.WriteStopped().at(0))});

  // Neither a peer that still lists the link nor a later report of the stop changes anything.
  links.AddLink(kPeer);
  links.MergeStopped({JSON::JIStream(toJson(kPeer).Add("stopped", true).Add("stoppedTime", 150))});
  links.Expire(160);
  EXPECT_TRUE(links.IsStopped(kPeer));
  EXPECT_THAT(links.TakeDue(160), IsEmpty());
  links.Expire(160.1);
  EXPECT_FALSE(links.Contains(kPeer));
}

}  // namespace
}  // namespace QZ
