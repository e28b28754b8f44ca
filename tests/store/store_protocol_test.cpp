// A master, spoken to byte by byte.

#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "store/simple_requests.h"
#include "store/store_impl.h"
#include "store_fixtures.h"
#include "support/environment.h"
#include "support/wait.h"
#include "system/shared_memory_block.h"

namespace QZ::Testing {
namespace {

constexpr U64 kNone = UINT64_MAX;
constexpr U64 kFirstKey = 0x1'0000'0001;

class StoreProtocol : public ::testing::Test {
 protected:
  std::string OwnIdentity() {
    ZRTUnicodeString host;
    int port = 0;
    store.GetLocalMasterIdentifier(host, port);
    return identity(static_cast<U32>(port), StringView(host).ToString());
  }

  TestHypervisor hypervisor;
  const Context context = hypervisor.GetContext();
  Store store{context, "s"};
  RawStoreNode raw{context};
  const std::string connected = raw.Ask("\1");
  const std::string slot = connected.substr(1, 4);
};

TEST_F(StoreProtocol, AnswersEachRequestInItsLayout) {
  const std::string own = OwnIdentity();
  EXPECT_EQ(slot, wire(U32{1}));
  EXPECT_EQ(connected.substr(25), wire(U32{1}, U32{0}, own, U32{1}, own, zeros(2)));
  const std::pair<std::string, std::string> exchanges[] = {
      {wire(U8{14}, U8{1}, zeros(2), slot, U64{1}, inlineValue("one")), wire(U8{6}, U64{1}, U32{1} << 31)},
      {wire(U8{16}, zeros(3), slot, U64{1}, U64{2}, inlineValue("two")), ""},
      {wire(U8{15}, U64{3}, inlineValue("three")), ""},
      {wire(U8{17}, U32{2}, U64{3}, kNone, U64{4}, inlineValue("")), ""},
      {wire(U8{8}, zeros(3), slot, U64{0}, zeros(8), U64{1}), wire(U8{6}, kOk, U8{1}, inlineValue("one"))},
      {wire(U8{8}, zeros(3), slot, U64{6}, zeros(8), U64{3}), wire(U8{6}, kNothingDone, U8{1}, kNone)},
      {wire(U8{9}, U64{2}), wire(U8{9}, "two")},
      {wire(U8{9}, U64{3}), wire(U8{9})},
      {wire(U8{11}, U64{2}, U64{2}, U64{3}), wire(U8{11}, U8{0}, U64{6}, U64{2}, inlineValue("two"))},
      {wire(U8{28}, U64{3}, U64{0}), wire(U8{28}, U64{6}, U64{3}, kNone, U64{4}, inlineValue(""))},
      {wire(U8{21}, U8{7}, zeros(2), slot, U64{6}, zeros(8), U64{0}), wire(U8{6}, kFail, kNone, U32{0})},
      {wire(U8{29}, U64{1}), wire(U8{30}, kFirstKey)},
      {wire(U8{35}, U64{2}, U64{0}, U32{1}, "k"), wire(U8{35}, U64{2}, kFirstKey + 1, kFirstKey + 2)},
      {wire(U8{34}, own, U64{1}, kFirstKey), wire(U8{34}, U64{1}, kFirstKey)},
      {wire(U8{37}), wire(U8{6}, U64{1}, U32{1} << 31)},
      {stampHeader(22, 0, 5) + slot, wire(U8{6}, U64{5}, U32{0})},
      {stampHeader(22, 0, 2) + slot, wire(U8{6}, U64{5}, U32{0})},
      {wire(U8{38}), wire(U8{38}, own)},
      {wire(U8{42}), wire(U8{42}, U64{6}, U32{0}, U64{6}, U32{0})},
  };
  for (const auto& [request, answer] : exchanges) EXPECT_EQ(raw.Ask(request), answer) << int{request[0]};
  const ScopedEnv recording("QZ_RECORD_FILE", "1");
  EXPECT_EQ(raw.Ask(wire(U8{38})), wire(U8{38}, identity(0, "")));
}

TEST_F(StoreProtocol, NotifiesARemoteObserver) {
  store.Put(2, bytes("doomed"));
  raw.Send(wire(U8{33}, U8{0}, U32{7}, U64{2}, 0.002, U64{2}, U64{1}, U64{2}));
  Batch batch(store);
  batch.Put(1, bytes("one"));
  batch.Delete(2);
  batch.Put(3, bytes("unobserved"));
  batch.Commit();
  std::string notification;
  ASSERT_TRUE(waitUntil([&] { return !(notification = raw.TakeReceived()).empty(); }));
  EXPECT_EQ(notification, wire(U8{40}, U32{7}, U64{3}, U64{1}, inlineValue("one"), U64{2}, kNone));

  // Had the first not been removed, it would be told of the change before the second.
  raw.Ask(wire(U8{39}, U32{7}));
  store.Put(1, bytes("again"));
  raw.Send(wire(U8{33}, U8{0}, U32{8}, U64{3}, 0.01, U64{0}));
  ASSERT_TRUE(waitUntil([&] { return !(notification = raw.TakeReceived()).empty(); }));
  EXPECT_EQ(notification, wire(U8{40}, U32{8}, U64{4}, U64{1}, inlineValue("again")));
}

TEST_F(StoreProtocol, DropsEveryTruncatedRequest) {
  store.Put(1, bytes("safe"));
  const std::string own = OwnIdentity();
  const std::string table = wire(U32{1}, U32{0}, identity(9, "peer"));
  const std::string value = inlineValue("harm");
  const std::string requests[] = {
      wire(U8{2}, zeros(3), slot),
      wire(U8{3}, table),
      wire(U8{4}, table, kNone, U32{0}, identity(9, "peer")),
      wire(U8{8}, zeros(3), slot, U64{2}, zeros(8), U64{1}),
      wire(U8{14}, zeros(3), slot, U64{1}, value),
      wire(U8{15}, U64{1}, value),
      wire(U8{16}, U8{1}, zeros(2), slot, U64{2}, U64{1}, value, U64{2}, value),
      wire(U8{17}, U32{2}, U64{1}, value, U64{2}, value),
      wire(U8{18}, zeros(7), U64{9}, U64{1}, own, value),
      wire(U8{19}, zeros(7), U64{9}, own, U64{2}, U64{1}, value, U64{2}, value),
      stampHeader(20, 0, 1),
      stampHeader(20, 1, 1, 1) + wire(own, kNone, U32{0}),
      wire(U8{21}, zeros(3), slot, U64{2}, zeros(8), U64{1}, U64{1}),
      stampHeader(22, 1, 9, 1) + own + own,
      stampHeader(23, 0, 2),
      wire(U8{25}, own),
      wire(U8{33}, U8{0}, U32{1}, U64{0}, 0.001, U64{1}, U64{1}),
      wire(U8{35}, U64{1}, U64{0}, U32{1}, "k"),
      wire(U8{36}, U8{1}, zeros(38), own, U64{0}),
      wire(U8{43}, U32{1}, "x"),
  };
  for (const std::string& request : requests) {
    for (std::size_t size = 1; size < request.size(); ++size) raw.Send(request.substr(0, size));
    EXPECT_EQ(raw.Ask(""), "") << int{request[0]};
  }
  EXPECT_EQ(valueOf(store, 1), "safe");
  EXPECT_EQ(currentCounter(store), 2U);
}

TEST_F(StoreProtocol, DropsRequestsWithNumbersOutOfRange) {
  store.Put(1, bytes("safe"));
  const SharedMemoryBlock small(store.GetImpl()->GetHeap(), 39);
  BinaryWriter reference;
  SharedMemoryBlock::Write(reference, &small);
  const std::string anothersSlot = wire(U32{0});
  const std::string requests[] = {
      wire(U8{8}, zeros(3), U32{1'000'000}, U64{2}, zeros(8), U64{1}),
      wire(U8{2}, zeros(3), anothersSlot),
      wire(U8{14}, U8{1}, zeros(2), UINT32_MAX, U64{1}, kNone),
      stampHeader(22, 0, 2) + wire(UINT32_MAX),
      stampHeader(22, 0, 2, 5) + slot,
      wire(U8{14}, U8{1}, U8{1}, U8{0}, slot, U64{1}, reference.CreateStdString()),
      wire(U8{14}, U8{1}, U8{1}, U8{0}, slot, U64{1}, U64{64}, U32{12'345}, U32{4096}),
      wire(U8{14}, U8{1}, U8{1}, U8{0}, slot, U64{1}, kNone),
      wire(U8{3}, U32{1}, U32{1}, identity(9, "peer")),
      wire(U8{3}, UINT32_MAX),
      wire(U8{11}, U64{1} << 61),
      wire(U8{17}, UINT32_MAX),
      wire(U8{18}, U8{1}, zeros(6), kNone - 1, U64{1}, OwnIdentity()),
      wire(U8{29}, U64{1} << 56),
      wire(U8{35}, U64{1} << 50, U64{0}, U32{0}),
      wire(U8{45}, U64{0xDEAD'BEEF}),
      wire(U8{200}),
  };
  for (const std::string& request : requests)
    EXPECT_EQ(raw.Ask(request), "") << ::testing::PrintToString(request);
  EXPECT_EQ(valueOf(store, 1), "safe");
  EXPECT_EQ(store.Put(1, bytes("serving")), kOk);
  EXPECT_EQ(valueOf(store, 1), "serving");
  EXPECT_EQ(numberOf(store.CreateKey()), kFirstKey);
}

TEST_F(StoreProtocol, AClientIgnoresForgedMessages) {
  RawStoreNode forger(context, "qz.local.store.s");
  for (const std::string& message : {wire(U8{45}, U64{0xDEAD'BEEF}), connected,
                                     wire(U8{32}, U32{1}, U32{0}, identity(9, "x"), U32{0}), wire(U8{4})}) {
    forger.Ask(message);
  }
  EXPECT_EQ(raw.Ask(wire(U8{38})).substr(1), OwnIdentity());
  EXPECT_EQ(store.Put(1, bytes("serving")), kOk);
  EXPECT_EQ(valueOf(store, 1), "serving");
}

TEST_F(StoreProtocol, ReachesAFarCounterInOneStep) {
  constexpr U64 kFar = U64{1} << 60;
  store.Put(1, bytes("near"));
  const Timestamp pinned = now(store);
  const std::string peer = identity(1, "peer");
  raw.Ask(wire(U8{31}, U32{1}, U32{0}, peer));
  raw.Ask(wire(U8{18}, zeros(7), kFar, U64{1}, peer, inlineValue("far")));
  EXPECT_EQ(currentCounter(store), kFar + 1);

  // A change that comes late takes its place in the history.
  raw.Ask(wire(U8{18}, zeros(7), U64{5}, U64{1}, peer, inlineValue("late")));
  EXPECT_EQ(valueOf(store, 1), "far");
  Snapshot snapshot;
  store.CreateSnapshot(snapshot);
  for (const std::string value : {"late", "near"}) {
    ASSERT_EQ(snapshot.Prev(), kOk);
    EXPECT_EQ(valueOf(snapshot, 1), value);
  }
  EXPECT_EQ(valueOf(store, 1, pinned), "near");
}

TEST_F(StoreProtocol, ASnapshotNoticesAPeersChangeThatComesLate) {
  for (int i = 0; i < 3; ++i) store.Put(1, bytes("own"));
  Snapshot snapshot;
  store.CreateSnapshot(snapshot);
  const std::string peer = identity(1, "peer");
  raw.Ask(wire(U8{31}, U32{1}, U32{0}, peer));
  raw.Ask(wire(U8{18}, zeros(7), U64{1}, U64{2}, peer, inlineValue("late")));
  std::vector<int> changed;
  EXPECT_EQ(snapshot.Last(changed), kOk);
  EXPECT_THAT(changed, ::testing::ElementsAre(2));
}

TEST_F(StoreProtocol, AMergedVersionAppearsOnlyWhenItIsWhole) {
  constexpr int kLastKey = 20'000;
  const Timestamp pinned = now(store);  // From here on, taking a timestamp does not wait for the master.
  const auto firstValueAfter = [&](U64 counter) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (currentCounter(store) <= counter && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return valueOf(store, kLastKey);
  };
  const std::string peer = identity(1, "peer");
  std::string commit = wire(U8{19}, zeros(7), U64{10}, peer, U64{kLastKey});
  std::string file = wire("STDP", std::uint16_t{1}, U32{1}, U32{0}, peer, kNone, U32{0}, U64{21}, U64{21});
  for (U64 key = 1; key <= kLastKey; ++key) {
    commit += wire(key, inlineValue("replicated"));
    file += wire(zeros(8), U64{20}, zeros(8), kNone, zeros(8), key, inlineValue("loaded"));
  }
  const TempDir folder;
  const std::string path = folder.Write("store", file);
  raw.Ask(wire(U8{31}, U32{1}, U32{0}, peer));

  store.Put(kLastKey, bytes("cached"));
  raw.Send(commit);
  EXPECT_EQ(firstValueAfter(10), "replicated");
  raw.Send(wire(U8{44}, static_cast<U32>(path.size()), path));
  EXPECT_EQ(firstValueAfter(20), "loaded");
}

TEST_F(StoreProtocol, KeepsAMessageUntilItsMasterIsKnown) {
  const std::string peer = identity(1, "peer");
  raw.Send(stampHeader(22, 1, 50, 1) + peer + OwnIdentity());
  raw.Ask("");
  EXPECT_EQ(currentCounter(store), 1U);
  raw.Send(wire(U8{31}, U32{1}, U32{0}, peer));
  raw.Ask("");
  EXPECT_EQ(currentCounter(store), 50U);
}

TEST_F(StoreProtocol, ReleasesTheVersionsOfAClientThatLeaves) {
  Timestamp outlivesItsStore;
  {
    Store other(context, "s");
    outlivesItsStore = now(other);
    store.Put(1, bytes("x"));
    EXPECT_EQ(oldestCounter(store), 1U);
  }
  EXPECT_TRUE(waitUntil([&] { return oldestCounter(store) == 2; }));
}

TEST_F(StoreProtocol, AConnectionHoldsOneSlotAndItsVersionsUntilItGoes) {
  EXPECT_EQ(raw.Ask("\1").substr(1, 4), slot);
  {
    RawStoreNode leaving(context);
    const std::string own = leaving.Ask("\1").substr(1, 4);
    store.Put(1, bytes("read"));
    leaving.Ask(stampHeader(22, 0, currentCounter(store)) + own);
    store.Put(1, bytes("later"));
    EXPECT_EQ(oldestCounter(store), currentCounter(store) - 1);
  }  // Without a word.
  EXPECT_TRUE(waitUntil([&] { return oldestCounter(store) == currentCounter(store); }));
}

TEST_F(StoreProtocol, AConnectHandledOnceItsConnectionHasGoneLeavesNoSlot) {
  store.Put(1, bytes("read"));
  const U64 read = currentCounter(store);
  {
    // A master whose answer to our greeting holds every request up, until it leaves.
    RawStoreNode late(context);
    late.Ask(wire(U8{3}, U32{1}, U32{0}, identity(9, "peer")));
    late.Send("\1");
    late.Send(stampHeader(22, 0, read) + wire(U32{2}));  // The slot that it would be given.
  }
  store.Put(1, bytes("later"));
  EXPECT_TRUE(waitUntil([&] { return oldestCounter(store) == currentCounter(store); }));
}

TEST_F(StoreProtocol, ObserversOfAConnectionAreBoundedAndTheBoundIsReportedOnce) {
  constexpr U32 kLimit = SimpleRequests::kMaxObserversPerConnection;
  const auto addObserver = [&](U32 id) { raw.Send(wire(U8{33}, U8{0}, id, U64{1}, 0.002, U64{1}, U64{1})); };
  for (U32 id = 1; id <= kLimit + 1; ++id) addObserver(id);
  raw.Ask(wire(U8{39}, U32{1}));
  addObserver(kLimit + 2);
  addObserver(kLimit + 3);
  raw.Ask("");

  store.Put(1, bytes("changed"));
  const std::size_t kNotificationSize = wire(U8{40}, U32{0}, U64{0}, U64{1}, inlineValue("changed")).size();
  std::set<U32> told;
  std::string received;
  const auto readNotifications = [&] {
    received += raw.TakeReceived();
    for (; received.size() >= kNotificationSize; received.erase(0, kNotificationSize)) {
      U32 id = 0;
      std::memcpy(&id, &received[1], sizeof id);
      told.insert(id);
    }
    return told.size() >= kLimit;
  };
  ASSERT_TRUE(waitUntil(readNotifications));
  raw.Ask(wire(U8{41}));  // Once they are gone, every notification has been sent before the answer.
  readNotifications();

  std::set<U32> accepted{kLimit + 2};
  for (U32 id = 2; id <= kLimit; ++id) accepted.insert(id);
  EXPECT_EQ(told, accepted);
  EXPECT_EQ(hypervisor.Errors().Count("observers"), 1U);
}

TEST_F(StoreProtocol, RejectsWebSocketPeers) {
  LibraryNode web("web");
  const Context webContext("127.0.0.1:" + std::to_string(hypervisor.WebSocketPort()), false);
  ASSERT_EQ(web.Start(*webContext.GetImpl()), kOk);
  NodePool pool;
  NodeId master;
  web.GetImpl().Connect("qz.store.s", pool);
  pool.Select(master);
  web.SendBinaryAndWait(master, bytes(wire(U8{15}, U64{1}, inlineValue("web"))));
  EXPECT_EQ(master.GetStatus(), Status::kClosed);
  EXPECT_EQ(valueOf(store, 1), kAbsent);
}

}  // namespace
}  // namespace QZ::Testing
