#include "hypervisor/gate/ticket_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace QZ {
namespace {

constexpr std::size_t kSent = TicketTurns::kMaxSent;

TicketQuery queryOf(ClientId key) { return {"cas", "page", "ST-" + std::to_string(key), 1}; }

TEST(TicketTurns, SendsNoMoreThanTheNodeValidatesAndLetsSourcesTakeTurns) {
  TicketTurns turns;
  const ClientId crowd = 4 * kSent;
  for (ClientId key = 0; key < crowd; ++key)
    EXPECT_EQ(turns.Enter(key, "127.0.0.2", queryOf(key)), key < kSent);
  const ClientId honest = crowd;
  EXPECT_FALSE(turns.Enter(honest, "127.0.0.1", queryOf(honest)));
  // A waiting ticket whose connection goes hands out nothing, and is never sent.
  const ClientId gone = crowd - 1;
  EXPECT_FALSE(turns.Leave(gone));

  // The crowd asked first; the honest ticket comes next, and then the crowd's in their order.
  std::vector<ClientId> order;
  for (ClientId ended = 0; ended < crowd; ++ended) {
    if (const auto turn = turns.Leave(ended)) {
      EXPECT_EQ(turn->query.ticket, queryOf(turn->key).ticket);
      order.push_back(turn->key);
    }
  }
  ASSERT_GE(order.size(), 2U);
  EXPECT_EQ(order[0], kSent);
  EXPECT_EQ(order[1], honest);
  EXPECT_EQ(order.size(), crowd - kSent);
  EXPECT_EQ(std::count(order.begin(), order.end(), gone), 0);
  // Once nothing waits, a ticket goes at once.
  EXPECT_FALSE(turns.Leave(honest));
  EXPECT_TRUE(turns.Enter(crowd + 1, "127.0.0.3", queryOf(crowd + 1)));
}

}  // namespace
}  // namespace QZ
