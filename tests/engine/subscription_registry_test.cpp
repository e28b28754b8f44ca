// What a stranger's subscriptions hold is bounded for each of them and for all strangers together, by their
// address, while trusted subscribers and honest strangers keep theirs.

#include "engine/subscription_registry.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qz/core/binary.h>
#include <qz/log/trace_context.h>

#include "engine/client.h"
#include "engine/output.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_holdings.h"

namespace QZ {
namespace {

namespace Bounds = StrangerBounds;

/// A transport that says whether it is a WebSocket and from where its peer comes.
class SourcedOutput : public Output {
 public:
  SourcedOutput(bool webSocket, std::string source) : webSocket_(webSocket), source_(std::move(source)) {}
  SendResult Send(std::span<QueuedMessage> messages) override { return {.taken = messages.size()}; }
  bool IsWebSocket() const override { return webSocket_; }
  std::string GetPeerSource() const override { return source_; }

 private:
  const bool webSocket_;
  const std::string source_;
};

Client stranger(const std::string& source = "192.0.2.1") {
  return Client::CreateAccepted(std::make_shared<SourcedOutput>(true, source));
}

Client trusted() { return Client::CreateAccepted(std::make_shared<SourcedOutput>(false, "192.0.2.1")); }

Binary topic(std::size_t number, std::size_t size) {
  std::string text = std::to_string(number);
  text.resize(std::max(size, text.size()), '.');
  return Binary::Copy(text.data(), text.size());
}

/// How many of `count` topics of `size` bytes `subscriber` is given.
std::size_t subscribe(SubscriptionRegistry& registry, const Client& subscriber, std::size_t count,
                      std::size_t size, std::size_t first = 0) {
  std::size_t given = 0;
  for (std::size_t i = first; i < first + count; ++i)
    given += registry.Subscribe(topic(i, size), subscriber, TraceContext()) ? 1 : 0;
  return given;
}

/// Whether an emission on the topic reaches `subscriber`.
bool reaches(SubscriptionRegistry& registry, const Binary& name, const Client& subscriber) {
  bool reached = false;
  registry.Emit(name, [&](const Client& client) {
    reached |= client == subscriber;
    return kOk;
  });
  return reached;
}

TEST(SubscriptionRegistry, BoundsTheTopicsOfAStrangerInNumberAndInBytes) {
  const std::size_t entryBytes = SubscriptionRegistry::kEntryBytes;
  struct Case {
    std::size_t size;
    std::size_t given;
  };
  const Case cases[] = {
      {8, Bounds::kSubscriptionsPerPeer},
      {1024, Bounds::kSubscriptionBytesPerPeer / (1024 + entryBytes)},
      {60 * 1024, 1},
      {Bounds::kSubscriptionBytesPerPeer, 0},
  };
  for (const auto& [size, given] : cases) {
    StrangerHoldings holdings(Bounds::kSubscriptionBytes, Bounds::kSubscriptionSharesPerAddress);
    SubscriptionRegistry registry("publisher", holdings);
    const Client peer = stranger();
    EXPECT_EQ(subscribe(registry, peer, 2 * Bounds::kSubscriptionsPerPeer, size), given) << size;
    EXPECT_EQ(holdings.GetHeld(), given * (size + entryBytes)) << size;
    // A peer of its own is not held to the stranger's bound, nor is one that the process trusts.
    EXPECT_EQ(subscribe(registry, stranger(), 1, 8), 1U);
    EXPECT_EQ(subscribe(registry, trusted(), 2 * Bounds::kSubscriptionsPerPeer, size),
              2 * Bounds::kSubscriptionsPerPeer);
  }
}

TEST(SubscriptionRegistry, WhatAStrangerGivesUpMakesRoomAgain) {
  StrangerHoldings holdings(Bounds::kSubscriptionBytes, Bounds::kSubscriptionSharesPerAddress);
  SubscriptionRegistry registry("publisher", holdings);
  const Client peer = stranger();
  ASSERT_EQ(subscribe(registry, peer, Bounds::kSubscriptionsPerPeer + 1, 8), Bounds::kSubscriptionsPerPeer);
  // Subscribing again to a topic that it has costs nothing.
  EXPECT_EQ(subscribe(registry, peer, 1, 8), 1U);
  const std::size_t held = holdings.GetHeld();

  registry.Unsubscribe(topic(0, 8), peer, TraceContext());
  EXPECT_LT(holdings.GetHeld(), held);
  EXPECT_TRUE(registry.Subscribe(topic(Bounds::kSubscriptionsPerPeer, 8), peer, TraceContext()));
  EXPECT_TRUE(reaches(registry, topic(Bounds::kSubscriptionsPerPeer, 8), peer));
  EXPECT_FALSE(reaches(registry, topic(Bounds::kSubscriptionsPerPeer + 1, 8), peer));

  // A subscriber that an emission finds gone is dropped, and so is what it held.
  registry.Emit(topic(1, 8), [](const Client&) { return kFail; });
  EXPECT_TRUE(registry.Subscribe(topic(Bounds::kSubscriptionsPerPeer + 1, 8), peer, TraceContext()));

  registry.RemoveClient(peer);
  EXPECT_EQ(holdings.GetHeld(), 0U);
  EXPECT_EQ(subscribe(registry, peer, Bounds::kSubscriptionsPerPeer, 8), Bounds::kSubscriptionsPerPeer);
  registry.Clear();
  EXPECT_EQ(holdings.GetHeld(), 0U);
}

TEST(SubscriptionRegistry, AllStrangersOfAnAddressShareTheirPartOfTheProcesssBound) {
  StrangerHoldings holdings(Bounds::kSubscriptionBytes, Bounds::kSubscriptionSharesPerAddress);
  // Each publisher of the process has its own registry, and all count in the same holdings.
  SubscriptionRegistry first("first", holdings);
  SubscriptionRegistry second("second", holdings);
  constexpr std::size_t kSize = 60 * 1024;
  const std::size_t ofAddress = holdings.GetShareOfAddress() / (kSize + SubscriptionRegistry::kEntryBytes);

  std::vector<Client> crowd;
  std::size_t given = 0;
  for (std::size_t i = 0; i < 2 * ofAddress; ++i) {
    crowd.push_back(stranger("192.0.2.1"));
    given += subscribe(i % 2 == 0 ? first : second, crowd.back(), 1, kSize, i);
  }
  EXPECT_EQ(given, ofAddress);
  // Strangers of other addresses, honest ones among them, still subscribe.
  const Client honest = stranger("198.51.100.7");
  EXPECT_TRUE(first.Subscribe(topic(0, 8), honest, TraceContext()));
  EXPECT_TRUE(reaches(first, topic(0, 8), honest));

  // Until the addresses together have spent all of it.
  std::size_t more = 0;
  for (std::size_t address = 2; address < 2 + Bounds::kSubscriptionSharesPerAddress; ++address) {
    for (std::size_t i = 0; i < ofAddress; ++i) {
      crowd.push_back(stranger("192.0.2." + std::to_string(address)));
      more += subscribe(second, crowd.back(), 1, kSize, i);
    }
  }
  EXPECT_LE(holdings.GetHeld(), holdings.GetLimit());
  EXPECT_LT(more, Bounds::kSubscriptionSharesPerAddress * ofAddress);
  EXPECT_FALSE(first.Subscribe(topic(1, kSize), stranger("203.0.113.9"), TraceContext()));

  for (const Client& client : crowd) {
    first.RemoveClient(client);
    second.RemoveClient(client);
  }
  first.RemoveClient(honest);
  EXPECT_EQ(holdings.GetHeld(), 0U);
}

}  // namespace
}  // namespace QZ
