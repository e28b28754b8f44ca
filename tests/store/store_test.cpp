// What a store promises, whether it is standalone or the client of a master.

#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <qz/core/binary_reader.h>

#include "store/store_impl.h"
#include "store_fixtures.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;

enum class Role { kStandalone, kReplicated, kWithoutSharedMemory };

class AnyStore : public ::testing::TestWithParam<Role> {
 protected:
  static constexpr std::uint32_t kUnreachableHeap = 1;

  std::unique_ptr<Store> Open() {
    if (GetParam() == Role::kStandalone) return std::make_unique<Store>();
    hypervisor_.emplace();
    if (GetParam() == Role::kReplicated) return std::make_unique<Store>(hypervisor_->GetContext(), "s");
    return master_.emplace(*hypervisor_, "elsewhere", kUnreachableHeap)
        .Open(StoreSettings::NoReplication(30'000));
  }

  void SetUp() override {
    ASSERT_TRUE(store.GetImpl());
    ASSERT_EQ(store.GetImpl()->GetHeap() != nullptr, GetParam() == Role::kReplicated);
  }

  std::optional<TestHypervisor> hypervisor_;
  std::optional<ExtraMaster> master_;
  const std::unique_ptr<Store> opened_ = Open();
  Store& store = *opened_;
};

INSTANTIATE_TEST_SUITE_P(Roles, AnyStore,
                         ::testing::Values(Role::kStandalone, Role::kReplicated, Role::kWithoutSharedMemory));

TEST_P(AnyStore, KeepsAPinnedVersionAndRollsBackToIt) {
  store.Put(1, bytes("old"));
  store.Put(-1, {});
  Timestamp pinned = now(store);
  store.Put(1, bytes("newer"));
  store.Put(1, bytes("newest"));
  store.Put(2, bytes("later"));
  store.Delete(-1);
  EXPECT_EQ(valueOf(store, 1), "newest");
  EXPECT_EQ(valueOf(store, 1, pinned), "old");
  EXPECT_EQ(valueOf(store, 2, pinned), kAbsent);
  EXPECT_EQ(valueOf(store, -1), kAbsent);
  const Timestamp discarded = now(store);

  ASSERT_EQ(store.Rollback(pinned), kOk);
  EXPECT_EQ(valueOf(store, 1), "old");
  EXPECT_EQ(valueOf(store, 2), kAbsent);
  EXPECT_EQ(valueOf(store, -1), "");
  EXPECT_EQ(currentCounter(store), 3U);
  EXPECT_EQ(valueOf(store, 1, discarded), kFailed);
  EXPECT_EQ(store.Rollback(discarded), kFail);

  Store other;
  EXPECT_EQ(valueOf(store, 1, now(other)), kFailed);
  EXPECT_EQ(store.Rollback(Timestamp()), kFail);
  EXPECT_EQ(store.SetPersistent(now(other)), kFail);
}

TEST_P(AnyStore, ForgetsAVersionWithItsLastTimestamp) {
  Timestamp first;
  store.Put(1, bytes("a"), first);
  Timestamp copy = first;
  store.Put(1, bytes("b"));
  store.Delete(2);  // Changes nothing, so it is no version.
  first = {};
  EXPECT_EQ(oldestCounter(store), 1U);
  ASSERT_EQ(store.SetPersistent(copy), kOk);
  copy = {};
  EXPECT_EQ(oldestCounter(store), 1U);
  store.SetPersistent({});
  EXPECT_EQ(oldestCounter(store), 3U);
}

TEST_P(AnyStore, ADiscardedTimestampReleasesNoNewerPin) {
  store.Put(1, bytes("gone"));
  Timestamp discarded = now(store);
  store.Reset();
  EXPECT_EQ(valueOf(store, 1), kAbsent);
  const Timestamp sameStamp = now(store);
  store.Put(1, bytes("new"));
  discarded = {};
  store.Put(1, bytes("newer"));
  EXPECT_EQ(oldestCounter(store), 2U);
  EXPECT_EQ(valueOf(store, 1, sameStamp), kAbsent);
}

TEST_P(AnyStore, GivesConcurrentCallersKeysOfTheirOwn) {
  EXPECT_THAT(numbersOf(store.CreateKeys(3, "pos")),
              ElementsAre(0x1'0000'0001, 0x1'0000'0002, 0x1'0000'0003));
  std::vector<std::vector<Key>> created(4);
  {
    std::vector<std::jthread> threads;
    for (std::vector<Key>& keys : created) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) std::ranges::copy(store.CreateKeys(2), std::back_inserter(keys));
      });
    }
  }
  std::set<Key> distinct;
  for (const std::vector<Key>& keys : created) distinct.insert(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), 200U);
}

TEST_P(AnyStore, ConcurrentReadersSeeWholeBatches) {
  const auto write = [&](int round) {
    Batch batch(store);
    for (int key : {1, 2}) batch.Put(key, bytes(std::to_string(round)));
    EXPECT_EQ(batch.Commit(), kOk);
  };
  write(0);
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const Timestamp pinned = now(store);
        const int seen = std::stoi(valueOf(store, 1, pinned));
        EXPECT_GE(std::stoi(valueOf(store, 2)), seen);
        EXPECT_EQ(valueOf(store, 2, pinned), std::to_string(seen));
      }
    });
  }
  for (int round = 1; round < 150; ++round) write(round);
}

TEST_P(AnyStore, ABatchFromASnapshotRestoresWhatThatCovers) {
  store.Put(1, bytes("one"));
  store.Put(2, bytes("two"));
  const int keys[] = {1, 3};
  Snapshot chosen(keys, 2);
  Snapshot all;
  EXPECT_EQ(Batch(all).Commit(), kFail);
  EXPECT_EQ(Batch(store).Commit(), kNothingDone);
  ASSERT_EQ(store.CreateSnapshot(chosen), kOk);
  ASSERT_EQ(store.CreateSnapshot(all), kOk);
  for (int key : {1, 2, 3, 4}) store.Put(key, bytes("later"));
  const auto values = [&] {
    return std::vector{valueOf(store, 1), valueOf(store, 2), valueOf(store, 3), valueOf(store, 4)};
  };

  ASSERT_EQ(Batch(chosen).Commit(), kOk);
  EXPECT_THAT(values(), ElementsAre("one", "later", kAbsent, "later"));
  ASSERT_EQ(Batch(all).Commit(), kOk);
  EXPECT_THAT(values(), ElementsAre("one", "two", kAbsent, kAbsent));
  EXPECT_EQ(currentCounter(store), 9U);
}

TEST_P(AnyStore, CommittingABatchAgainLeavesHistoryAlone) {
  Batch batch(store);
  batch.Put(1, bytes("batch"));
  Timestamp first;
  Timestamp between;
  batch.Commit(first);
  batch.Commit();
  store.Put(1, bytes("between"), between);
  batch.Commit();
  EXPECT_EQ(valueOf(store, 1, first), "batch");
  EXPECT_EQ(valueOf(store, 1, between), "between");
  EXPECT_EQ(valueOf(store, 1), "batch");
}

TEST_P(AnyStore, SnapshotsStepThroughTheVersions) {
  store.Put(1, bytes("a"));
  Timestamp start = now(store);
  const int key = 1;
  Snapshot chosen(&key, 1);
  Snapshot all;
  Snapshot stranded;
  EXPECT_EQ(valueOf(all, 1), kFailed);
  EXPECT_EQ(all.Next(), kFail);
  for (Snapshot* snapshot : {&chosen, &all, &stranded})
    ASSERT_EQ(store.CreateSnapshot(*snapshot, start), kOk);
  store.Put(2, bytes("x"));
  store.Put(1, bytes("b"));
  store.Delete(1);

  const auto walk = [](Snapshot& snapshot, ResultCode (Snapshot::*step)()) {
    std::vector<std::string> states;
    while ((snapshot.*step)() == kOk) states.push_back(valueOf(snapshot, 1) + valueOf(snapshot, 2));
    EXPECT_EQ((snapshot.*step)(), kNothingDone);
    return states;
  };
  EXPECT_THAT(walk(all, &Snapshot::Next), ElementsAre("ax", "bx", kAbsent + "x"));
  EXPECT_THAT(walk(all, &Snapshot::Prev), ElementsAre("bx", "ax", "a" + kAbsent));
  EXPECT_THAT(walk(chosen, &Snapshot::Next), ElementsAre("b" + kAbsent, kAbsent + kAbsent));
  EXPECT_THAT(walk(chosen, &Snapshot::Prev), ElementsAre("b" + kAbsent, "a" + kAbsent));

  std::vector<int> changed;
  EXPECT_EQ(all.Last(changed), kOk);
  EXPECT_THAT(changed, ElementsAre(1, 2));
  EXPECT_EQ(all.Last(changed), kNothingDone);
  EXPECT_THAT(changed, ElementsAre());
  start = {};
  EXPECT_EQ(stranded.Next(), kFail);
  EXPECT_EQ(valueOf(stranded, 1), "a");
}

TEST_P(AnyStore, FillingFailsForADiscardedVersion) {
  const Timestamp start = now(store);
  store.Put(1, bytes("a"));
  const Timestamp discarded = now(store);
  store.Rollback(start);
  Snapshot snapshot;
  EXPECT_EQ(store.CreateSnapshot(snapshot, discarded), kFail);
  EXPECT_EQ(valueOf(snapshot, 1), kFailed);
}

TEST_P(AnyStore, ListsTheVersionsBetweenTwoTimestamps) {
  const std::vector<Key> keys = store.CreateKeys(2);
  store.Put(keys[0], bytes("a"));
  const Timestamp from = now(store);
  store.Put(keys[1], bytes("x"));
  const Timestamp middle = now(store);
  store.Put(keys[1], bytes("y"));
  store.Put(keys[0], bytes("b"));
  const Timestamp to = now(store);

  std::vector<Timestamp> versions;
  const auto list = [&](const Timestamp& last, const std::vector<Key>* only) {
    EXPECT_EQ(store.GetTimestamps(from, last, versions, only), kOk);
    std::vector<std::string> states;
    for (const Timestamp& version : versions)
      states.push_back(valueOf(store, keys[0], version) + valueOf(store, keys[1], version));
    return states;
  };
  const std::vector<Key> first{keys[0]};
  EXPECT_THAT(list(to, nullptr), ElementsAre("a" + kAbsent, "ax", "ay", "by"));
  EXPECT_THAT(list(to, &first), ElementsAre("ay", "by"));
  EXPECT_THAT(list(middle, nullptr), ElementsAre("a" + kAbsent, "ax"));
  EXPECT_THAT(list(middle, &first), ElementsAre("ay"));
  EXPECT_EQ(store.GetTimestamps(to, from, versions), kNothingDone);
  EXPECT_TRUE(versions.empty());
}

TEST_P(AnyStore, TimestampsAndKeysTravelAsBytes) {
  const std::vector<Key> keys = store.CreateKeys(2);
  Timestamp written;
  store.Put(keys[0], bytes("a"), written);
  store.Put(keys[0], bytes("b"));
  BinaryWriter writer;
  EXPECT_EQ(writer.WriteTimestamp(Timestamp()), kFail);
  ASSERT_EQ(writer.WriteTimestamp(written), kOk);
  ASSERT_EQ(writer.WriteKeys(keys, store), kOk);
  const Binary message = writer.CreateBinary();

  BinaryReader reader(message);
  Timestamp read;
  std::vector<Key> readKeys;
  ASSERT_EQ(reader.ReadTimestamp(read, store), kOk);
  ASSERT_EQ(reader.ReadKeys(readKeys, store), kOk);
  EXPECT_EQ(readKeys, keys);
  written = {};
  EXPECT_EQ(valueOf(store, keys[0], read), "a");

  read = {};
  EXPECT_EQ(BinaryReader(message).ReadTimestamp(read, store), kFail);
  EXPECT_FALSE(read.GetImpl());
  EXPECT_EQ(BinaryReader(bytes(wire(identity(1, "x"), U64{1} << 60))).ReadKeys(readKeys, store), kFail);
  EXPECT_TRUE(readKeys.empty());
}

TEST_P(AnyStore, ObserversComeAndGo) {
  const int key = 1;
  Snapshot snapshot(&key, 1);
  const Journal seen;
  JournalObserver refused(seen);
  EXPECT_EQ(snapshot.CreateObserver(&refused, 0.002), kFail);
  store.CreateSnapshot(snapshot);
  for (const std::string value : {"a", "b"}) {
    ASSERT_EQ(snapshot.CreateObserver(new JournalObserver(seen), 0.002), kOk);
    EXPECT_EQ(snapshot.CreateObserver(&refused, 0.002), kFail);
    store.Put(2, bytes("unobserved"));
    store.Put(1, bytes(value));
    ASSERT_TRUE(seen.WaitFor("1=" + value));
    EXPECT_EQ(snapshot.DeleteObserver(), kOk);
  }
  EXPECT_THAT(seen.Lines(), ElementsAre("1=a", "1=b"));
}

/// Random operations on a store, and on a plain copy of each state that a timestamp or snapshot holds.
class Model {
 public:
  explicit Model(Store& store) : store_(store) {}

  void Step() {
    const int choice = Below(100);
    if (choice < 45)
      Write();
    else if (choice < 60)
      Commit();
    else if (choice < 68)
      pins_.push_back({now(store_), state_, age_});
    else if (choice < 85)
      Unpin();
    else if (choice < 92)
      TakeSnapshot();
    else if (choice < 96)
      RefreshSnapshot();
    else
      Rollback();
    Check(Below(kKeys));
  }

 private:
  static constexpr int kKeys = 6;
  using State = std::map<int, std::string>;
  struct Pin {
    Timestamp timestamp;
    State state;
    int age;
  };

  int Below(std::size_t limit) { return static_cast<int>(random_() % limit); }
  static std::string In(const State& state, int key) { return state.contains(key) ? state.at(key) : kAbsent; }

  void Write() {
    const int key = Below(kKeys);
    Timestamp timestamp;
    ++age_;
    if (Below(4) == 0) {
      state_.erase(key);
      ASSERT_EQ(store_.Delete(key), kOk);
    } else if (const Binary value = bytes(state_[key] = std::to_string(age_)); Below(5) > 0) {
      ASSERT_EQ(store_.Put(key, value), kOk);
    } else {
      ASSERT_EQ(store_.Put(key, value, timestamp), kOk);
      pins_.push_back({timestamp, state_, age_++});
    }
  }

  void Commit() {
    const bool restore = snapshot_ && Below(4) == 0;
    Batch batch = restore ? Batch(*snapshot_) : Batch(store_);
    if (restore) state_ = snapshotState_;
    for (int changes = 1 + Below(4); changes > 0; --changes) {
      const int key = Below(kKeys);
      state_.erase(key);
      ++age_;
      Below(3) == 0 ? batch.Delete(key) : batch.Put(key, bytes(state_[key] = std::to_string(age_)));
    }
    ASSERT_EQ(batch.Commit(), kOk);
  }

  void Unpin() {
    if (!pins_.empty()) pins_.erase(pins_.begin() + Below(pins_.size()));
  }

  void TakeSnapshot() {
    const Pin pin = pins_.empty() ? Pin{now(store_), state_, age_} : pins_[Below(pins_.size())];
    ASSERT_EQ(store_.CreateSnapshot(snapshot_.emplace(), pin.timestamp), kOk);
    snapshotState_ = pin.state;
  }

  void RefreshSnapshot() {
    if (!snapshot_) return;
    std::vector<int> changed;
    ASSERT_TRUE(succeeded(snapshot_->Last(changed)));
    for (int key = 0; key < kKeys; ++key) {
      if (In(state_, key) != In(snapshotState_, key)) {
        EXPECT_THAT(changed, ::testing::Contains(key));
      }
    }
    snapshotState_ = state_;
  }

  void Rollback() {
    if (pins_.empty()) return;
    const Pin target = pins_[Below(pins_.size())];
    ASSERT_EQ(store_.Rollback(target.timestamp), kOk);
    state_ = target.state;
    age_ += 1;
    std::erase_if(pins_, [&](const Pin& pin) { return pin.age > target.age; });
    for (Pin& pin : pins_) {
      if (pin.age == target.age) pin.age = age_;  // A timestamp taken now names the same version.
    }
    snapshot_.reset();
  }

  void Check(int key) {
    ASSERT_EQ(valueOf(store_, key), In(state_, key));
    if (snapshot_) {
      ASSERT_EQ(valueOf(*snapshot_, key), In(snapshotState_, key));
    }
    for (const Pin& pin : pins_) ASSERT_EQ(valueOf(store_, key, pin.timestamp), In(pin.state, key));
  }

  Store& store_;
  std::mt19937 random_{20'240'611};
  State state_;
  int age_ = 0;
  std::vector<Pin> pins_;
  std::optional<Snapshot> snapshot_;
  State snapshotState_;
};

TEST_P(AnyStore, AgreesWithAPlainModelOfVersions) {
  {
    Model model(store);
    const int steps = GetParam() == Role::kStandalone ? 20'000 : 600;
    for (int step = 0; step < steps; ++step) {
      model.Step();
      ASSERT_FALSE(HasFailure()) << "at step " << step;
    }
  }
  EXPECT_EQ(oldestCounter(store), currentCounter(store));
}

}  // namespace
}  // namespace QZ::Testing
