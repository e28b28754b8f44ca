/*
 * Checks that two masters of one store, each with its own client, end with the same contents
 * whichever side writes, rolls back, resets or leaves. The fixture fills the first master, starts
 * the second and waits until its client sees an earlier value. Tests then write on one side and
 * call Flush before they look at the other, or poll where a change arrives on its own. Raw nodes
 * send single messages to the second master to hold it between two steps of an exchange.
 */
#include <optional>
#include <thread>

#include <qz/core/binary_reader.h>

#include "store/store_impl.h"
#include "store_fixtures.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

/// Two masters on one hypervisor, each with a client. The first has contents before the second starts.
class TwoMasters : public ::testing::Test {
 protected:
  void SetUp() override {
    a.Put(earlyKey, bytes("early"));
    a.Put(0, bytes("met"));
    master.emplace(hypervisor, "second", hypervisor.Port());
    b = master->Open();
    ASSERT_TRUE(b && waitUntil([&] { return valueOf(*b, 0) == "met"; }));
  }

  /// Returns once the other master has all that `store`'s has.
  static void Flush(Store& store) { ASSERT_EQ(BinaryWriter().WriteTimestamp(now(store)), kOk); }

  // A key is a number that its master gave out. Writing it with the store it belongs to and
  // reading it for the other yields the number that the other side uses for the same key.
  static Key Carry(const Key& key, Store& from, Store& to) {
    BinaryWriter writer;
    writer.WriteKeys({key}, from);
    std::vector<Key> keys;
    EXPECT_EQ(BinaryReader(writer.CreateBinary()).ReadKeys(keys, to), kOk);
    return keys.at(0);
  }

  TestHypervisor hypervisor;
  const Context context = hypervisor.GetContext();
  Store a{context, "s"};
  const Key earlyKey = a.CreateKey();
  std::optional<ExtraMaster> master;
  std::unique_ptr<Store> b;
};

TEST_F(TwoMasters, KeysOfDifferentMastersDoNotCollide) {
  const Key own = b->CreateKey();
  // Both masters count from the same start, so the two keys are equal as numbers but stand for
  // different entries.
  EXPECT_EQ(own, earlyKey);
  EXPECT_EQ(valueOf(*b, own), kAbsent);
  const Key carried = Carry(earlyKey, a, *b);
  EXPECT_EQ(valueOf(*b, carried), "early");
  EXPECT_EQ(Carry(carried, *b, *b), carried);

  b->Put(own, bytes("own"));
  b->Put(carried, bytes("changed"));
  Flush(*b);
  EXPECT_EQ(valueOf(a, earlyKey), "changed");
  EXPECT_EQ(valueOf(a, Carry(own, *b, a)), "own");
}

TEST_F(TwoMasters, ATimestampOfOneReadsOnTheOther) {
  for (const auto& [from, to] : {std::pair{&a, b.get()}, std::pair{b.get(), &a}}) {
    Timestamp written;
    from->Put(1, bytes("then"), written);
    from->Put(1, bytes("since"));
    BinaryWriter writer;
    ASSERT_EQ(writer.WriteTimestamp(written), kOk);
    Timestamp read;
    ASSERT_EQ(BinaryReader(writer.CreateBinary()).ReadTimestamp(read, *to), kOk);
    EXPECT_EQ(valueOf(*to, 1, read), "then");
    Snapshot snapshot;
    ASSERT_EQ(to->CreateSnapshot(snapshot, read), kOk);
    EXPECT_EQ(valueOf(snapshot, 1), "then");
    Flush(*from);
  }
}

TEST_F(TwoMasters, ConflictingPutsEndEqual) {
  constexpr int kKeys = 100;
  const auto write = [](Store& store, const char* value) {
    for (int key = 1; key <= kKeys; ++key) store.Put(key, bytes(value));
  };
  {
    const std::jthread rival([&] { write(*b, "b"); });
    write(a, "a");
  }
  Flush(a);
  Flush(*b);
  for (int key = 1; key <= kKeys; ++key) ASSERT_EQ(valueOf(a, key), valueOf(*b, key)) << key;
  // Once both sides have settled, no old versions are kept: the oldest counter catches up with the
  // current one.
  EXPECT_TRUE(waitUntil(
      [&] { return oldestCounter(a) == currentCounter(a) && oldestCounter(*b) == currentCounter(*b); }));
}

TEST_F(TwoMasters, AReplaceAllAndAResetReachBoth) {
  Snapshot all;
  a.CreateSnapshot(all);
  b->Put(1, bytes("later"));
  Flush(*b);
  // Committing a batch made from a snapshot brings that snapshot back: key 1, written later, goes
  // and key 0 stays.
  ASSERT_EQ(Batch(all).Commit(), kOk);
  Flush(a);
  EXPECT_EQ(valueOf(a, 1), kAbsent);
  EXPECT_EQ(valueOf(*b, 1), kAbsent);
  EXPECT_EQ(valueOf(*b, 0), "met");

  a.Reset();
  EXPECT_TRUE(waitUntil([&] { return valueOf(*b, 0) == kAbsent; }));
}

TEST_F(TwoMasters, ARollbackReachesBoth) {
  Timestamp target;
  a.Put(1, bytes("kept"), target);
  Flush(a);
  b->Put(1, bytes("undone"));
  b->Put(2, bytes("undone"));
  Flush(*b);
  ASSERT_EQ(a.Rollback(target), kOk);
  // No Flush is needed: when Rollback returns, the other master has followed.
  for (Store* store : {&a, b.get()}) EXPECT_EQ(valueOf(*store, 1) + valueOf(*store, 2), "kept" + kAbsent);

  for (const auto& [from, to] : {std::pair{&a, b.get()}, std::pair{b.get(), &a}}) {
    const std::string value = from == &a ? "a" : "b";
    from->Put(1, bytes(value));
    Flush(*from);
    EXPECT_EQ(valueOf(*to, 1), value);
  }
}

TEST_F(TwoMasters, BothKeepTheVersionOfAWriteThatChangedNothing) {
  Timestamp target;
  // Deleting an absent key succeeds and still takes a version, which both masters must know for
  // the rollback to it.
  ASSERT_EQ(a.Delete(1, target), kOk);
  a.Put(0, bytes("undone"));
  ASSERT_EQ(a.Rollback(target), kOk);
  EXPECT_EQ(valueOf(a, 0), "met");
  EXPECT_EQ(valueOf(*b, 0), "met");
}

TEST_F(TwoMasters, RollbacksAmidWritesDoNotDeadlock) {
  const auto work = [](Store& store) {
    for (int round = 0; round < 30; ++round) {
      const Timestamp before = now(store);
      EXPECT_EQ(store.Put(1, bytes("x")), kOk);
      store.Rollback(before);
    }
  };
  const std::jthread rival([&] { work(*b); });
  work(a);
}

TEST_F(TwoMasters, WritesGoOnAfterAFailedRollback) {
  RawStoreNode raw(context, "qz.store.s", master->GetCriterion());
  EXPECT_EQ(raw.Ask(stampHeader(20, 0, 1)).substr(0, 5), wire(U8{6}, kFail));
  EXPECT_EQ(a.Put(1, bytes("a")), kOk);
  EXPECT_EQ(b->Put(2, bytes("b")), kOk);
  Flush(a);
  EXPECT_EQ(valueOf(*b, 1), "a");
}

TEST_F(TwoMasters, WritesWaitForAProposalUntilItsSenderIsGone) {
  std::optional<RawStoreNode> proposer(std::in_place, context, "qz.store.s", master->GetCriterion());
  ASSERT_FALSE(proposer->Ask(stampHeader(20, 1, 100) + wire(UINT64_MAX, U32{0})).empty());

  RawStoreNode writer(context, "qz.store.s", master->GetCriterion());
  const std::string slot = writer.Ask("\1").substr(1, 4);
  // The put quotes the slot from the first answer. While the proposal is open it is held back, so
  // reading key 1 returns the bare type byte without a value; destroying the proposer lets it
  // through.
  writer.Send(wire(U8{14}, zeros(3), slot, U64{1}, inlineValue("held")));
  EXPECT_EQ(writer.Ask(wire(U8{9}, U64{1})), "\x09");
  proposer.reset();
  EXPECT_TRUE(waitUntil([&] { return valueOf(a, 1) == "held"; }));
}

TEST_F(TwoMasters, RequestsWaitWhileAPeerIsAwaited) {
  RawStoreNode peer(context, "qz.store.s", master->GetCriterion());
  const std::string third = identity(3, "third");
  ASSERT_EQ(peer.Ask(wire(U8{3}, U32{1}, U32{0}, third)).at(0), 4);
  peer.Send(wire(U8{9}, U64{0}));
  // An empty result means that no answer came. The read of key 0 is answered after message 5 has
  // named the third, the peer the master waits for.
  EXPECT_EQ(peer.Ask("\5"), "");
  peer.Send("\5" + third);
  EXPECT_EQ(peer.Ask(""), "\x09met");
}

TEST_F(TwoMasters, OneGoesOnWhenTheOtherLeaves) {
  // The check at the end shows that a timestamp held here does not stop the first master from
  // dropping old versions once the second has gone.
  const Timestamp pinned = now(*b);
  Flush(*b);
  RawStoreNode proposer(context, "qz.store.s", master->GetCriterion());
  proposer.Ask(stampHeader(20, 1, 100) + wire(UINT64_MAX, U32{0}));
  {
    const std::jthread heldByTheProposal([&] { EXPECT_EQ(b->Put(1, bytes("in flight")), kFail); });
    proposer.Ask("");
    // The join follows the end of the master, so the held put must fail and return, not wait on.
    master.reset();
  }
  EXPECT_EQ(b->Put(1, bytes("lost")), kFail);
  EXPECT_EQ(a.Put(1, bytes("alone")), kOk);
  EXPECT_TRUE(waitUntil([&] { return oldestCounter(a) == currentCounter(a); }));
}

}  // namespace
}  // namespace QZ::Testing
