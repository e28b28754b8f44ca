// Clients of the masters that real hypervisors host.

#include <atomic>
#include <iostream>
#include <optional>

#include <qz/core/binary_reader.h>
#include <qz/node/private_services.h>

#include "store/store_impl.h"
#include "store_fixtures.h"
#include "support/event_recorder.h"
#include "support/grid.h"
#include "support/hypervisor_process.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;

// Two MiB (2 << 20 is 2,097,152 bytes). The lines exchanged with the client process say "large" in
// its place.
const std::string kLarge(2 << 20, 'L');

/// Obeys "put KEY VALUE", "delete KEY" and "get KEY", and answers each with a line.
QZ_ROLE(StoreClient) {
  Store store(Context(std::stoi(arguments[0])), "s");
  std::string command;
  for (int key = 0; std::cin >> command >> key;) {
    std::string value = command == "get" ? valueOf(store, key) : "";
    if (command == "put") std::cin >> value;
    if (command == "get")
      std::puts(value == kLarge ? "large" : value.c_str());
    else
      std::printf("%d\n", command == "put" ? store.Put(key, bytes(value == "large" ? kLarge : value))
                                           : store.Delete(key));
  }
  return 0;
}

class OtherProcess {
 public:
  explicit OtherProcess(int port) : process_(role("StoreClient", {std::to_string(port)})) {}
  // Closing the input has to come first: the child reads until its input ends, so waiting before
  // that would never return.
  ~OtherProcess() {
    process_.CloseInput();
    EXPECT_EQ(process_.Wait(), 0);
  }

  // Waits for the one line that answers the command, so whatever the test does next comes after
  // the child's store has returned. If no line comes, the result is "no answer", which matches no
  // expected value.
  std::string Do(const std::string& command) {
    process_.WriteLine(command);
    return process_.ReadLine().value_or("no answer");
  }

 private:
  ChildProcess process_;
};

// Asks the hypervisor itself, without a client of the store. The names go into the JSON unescaped,
// so they must hold no quotes or backslashes. The list is empty if the key has no value.
std::vector<std::string> storeGet(int port, const std::string& store, const std::string& key) {
  return RawPeer(static_cast<std::uint32_t>(port))
      .Request(R"({"_":"storeGet","store":")" + store + R"(","key":")" + key + "\"}");
}

TEST(HostedStore, TwoProcessesShareOneMaster) {
  HypervisorProcess hypervisor;
  const Context context(hypervisor.Port());
  OtherProcess other(hypervisor.Port());
  Store store(context, "s");
  Store distant(context, "s", StoreSettings::NoReplication(5000));
  ASSERT_TRUE(store.GetImpl() && store.GetImpl()->GetHeap());

  EXPECT_EQ(other.Do("put 1 theirs"), "0");
  EXPECT_EQ(other.Do("put 2 large"), "0");
  for (Store* reader : {&store, &distant}) {
    EXPECT_EQ(valueOf(*reader, 1), "theirs");
    // A plain comparison, as EXPECT_EQ would print two MiB when it fails.
    EXPECT_TRUE(valueOf(*reader, 2) == kLarge);
  }
  EXPECT_EQ(store.Put(1, bytes(kLarge)), kOk);
  EXPECT_EQ(store.Delete(2), kOk);
  EXPECT_EQ(other.Do("get 1"), "large");
  EXPECT_EQ(other.Do("get 2"), kAbsent);
  EXPECT_EQ(other.Do("delete 1"), "0");
  EXPECT_EQ(valueOf(store, 1), kAbsent);
  EXPECT_EQ(valueOf(distant, 1), kAbsent);
  EXPECT_THAT(hypervisor.Graph().ReadStdStrings("stores"), ElementsAre("s"));

  // A value that has been seen is read in place: the master need not even run.
  other.Do("put 3 cached");
  EXPECT_EQ(valueOf(store, 3), "cached");
  hypervisor.Process().Signal(SIGSTOP);
  EXPECT_EQ(valueOf(store, 3), "cached");
  hypervisor.Process().Signal(SIGCONT);
  distant.Reset();
  EXPECT_EQ(valueOf(distant, 3), kAbsent);
  EXPECT_EQ(valueOf(store, 3), kAbsent);
}

TEST(HostedStore, SomeStoresCannotBeOpened) {
  const TestHypervisor hypervisor;
  const Context context = hypervisor.GetContext();
  Store reserved(context, "qz.cache");
  Store alone(*PrivateServices::CreateNoHypervisorContext(), "s");
  Store masterless(context, "s", StoreSettings::NoReplication(50));
  // Opening reports nothing; the failure shows at the first use. A store that never opened returns
  // no keys, while one that has lost its hypervisor returns as many default keys as were asked
  // for.
  for (Store* store : {&reserved, &alone, &masterless}) {
    EXPECT_EQ(store->Put(1, bytes("x")), kFail);
    EXPECT_EQ(Batch(*store).Delete(1), kFail);
    EXPECT_TRUE(store->CreateKeys(2).empty());
  }
  EXPECT_EQ(Store(context, "myqz.cache").Put(1, bytes("x")), kOk);
}

TEST(HostedStore, TheHypervisorLooksValuesUp) {
  const EventRecorder events;
  const TestHypervisor hypervisor;
  const int port = static_cast<int>(hypervisor.Port());
  Store store(hypervisor.GetContext(), "s");
  // A second client finds the master that is there, so one creation is reported.
  const Store second(hypervisor.GetContext(), "s");
  EXPECT_THAT(events.Texts("qzStoreCreation"), ElementsAre("qzStoreCreation(s)"));

  const std::vector<Key> series = store.CreateKeys(12, "pos");
  store.Put(series[1], bytes("second"));
  store.Put(series[11], bytes("last"));
  store.Put(store.CreateKey("pos"), bytes("single"));
  // The newer series takes over the names pos0 and pos1 and leaves pos11 to the older one. So pos1
  // now leads to a key without a value, and "second" can no longer be reached by name.
  store.Put(store.CreateKeys(2, "pos")[0], bytes("renamed"));
  store.Put(-5, bytes("number"));
  for (const auto& [key, value] : std::map<std::string, std::string>{
           {"pos11", "last"}, {"pos", "single"}, {"pos0", "renamed"}, {"-5x", "number"}}) {
    EXPECT_THAT(storeGet(port, "s", key), ElementsAre(value));
  }
  // pos12 is one past the end of the first series, pos00 has a needless zero, and 99999999999 does
  // not fit 32 bits. In -5x above, the number ends at the x.
  for (const std::string key : {"pos1", "pos12", "pos00", "", "99999999999"})
    EXPECT_THAT(storeGet(port, "s", key), ElementsAre()) << key;
  EXPECT_THAT(storeGet(port, "other", "pos"), ElementsAre());
}

TEST(HostedStore, ObserversReportAnotherProcess) {
  const HypervisorProcess hypervisor;
  OtherProcess other(hypervisor.Port());
  Store store(Context(hypervisor.Port()), "s");
  const Journal firstSeen;
  const Journal secondSeen;
  Snapshot first;
  Snapshot second;
  store.CreateSnapshot(first);
  ASSERT_EQ(first.CreateObserver(new JournalObserver(firstSeen), 0.5), kOk);
  other.Do("put 1 a");
  // The put must have been reported before the deletion happens, and the second snapshot must
  // contain the value, so that its observer has just the deletion to report.
  ASSERT_TRUE(firstSeen.WaitFor("1=a"));

  store.CreateSnapshot(second);
  ASSERT_EQ(second.CreateObserver(new JournalObserver(secondSeen), 0.5), kOk);
  other.Do("delete 1");
  ASSERT_TRUE(firstSeen.WaitFor(kAbsent) && secondSeen.WaitFor(kAbsent));
  EXPECT_THAT(firstSeen.Lines(), ElementsAre("1=a", "1=" + kAbsent));
  EXPECT_THAT(secondSeen.Lines(), ElementsAre("1=" + kAbsent));
}

TEST(HostedStore, ValuesSurviveARestartThroughAFile) {
  const TempDir folder;
  {
    const HypervisorProcess hypervisor;
    Store store(Context(hypervisor.Port()), "s");
    store.Put(store.CreateKey(), bytes("kept"));
    store.Put(1, bytes(kLarge));
    ASSERT_EQ(store.Save(folder.Path("master")), kOk);
  }
  const HypervisorProcess hypervisor;
  Store store(Context(hypervisor.Port()), "s");
  Store standalone;
  standalone.Put(1, bytes("standalone"));
  standalone.SetPersistent(now(standalone));
  standalone.Save(folder.Path("standalone"));
  // A standalone store refuses the file of a master, and a store with a master refuses that of a
  // standalone one.
  EXPECT_EQ(standalone.Load(folder.Path("master")), kFail);
  EXPECT_EQ(store.Load(folder.Path("standalone")), kFail);
  EXPECT_EQ(store.Load(folder.Path("missing")), kFail);

  ASSERT_EQ(store.Load(folder.Path("master")), kOk);
  // A fresh master counts keys from the same start, so the first key made here is the one that
  // "kept" was stored under.
  EXPECT_EQ(valueOf(store, store.CreateKey()), "kept");
  EXPECT_TRUE(valueOf(store, 1) == kLarge);
}

TEST(HostedStore, WritesFailOnceTheHypervisorIsKilled) {
  HypervisorProcess hypervisor;
  Store store(Context(hypervisor.Port()), "s");
  ASSERT_EQ(store.Put(1, bytes("a")), kOk);
  hypervisor.Process().Signal(SIGKILL);
  // Waiting for the exit makes sure that the writes below meet a hypervisor that is gone.
  hypervisor.Process().Wait();

  Timestamp timestamp;
  Batch batch(store);
  batch.Delete(1);
  EXPECT_EQ(store.Put(1, bytes("b")), kFail);
  EXPECT_EQ(store.Delete(1, timestamp), kFail);
  EXPECT_EQ(batch.Commit(), kFail);
  EXPECT_THAT(store.CreateKeys(2), ElementsAre(Key(), Key()));
}

TEST(HostedStore, StoppingWakesAReaderThatWaitsForAMaster) {
  const TestHypervisor hypervisor;
  Store store(hypervisor.GetContext(), "s");
  // The timestamp names a master that nobody hosts, so the read waits for it. If Stop did not end
  // that wait, joining the thread at the end of the test would hang.
  const std::jthread reader([&] {
    Timestamp timestamp;
    EXPECT_EQ(
        BinaryReader(bytes(wire(U64{1}, U32{1}, identity(1, "unheard of")))).ReadTimestamp(timestamp, store),
        kFail);
  });
  store.Put(1, bytes("meanwhile"));
  store.Stop();
}

// A client caches what it writes before the master has stamped it, so a reader on another thread goes to the
// master until then, and never sees the value go back.
TEST(HostedStore, AReaderSeesAWriterOfTheSameClientAdvance) {
  const TestHypervisor hypervisor;
  Store store(hypervisor.GetContext(), "s");
  ASSERT_EQ(store.Put(1, bytes("0")), kOk);
  std::atomic<bool> writing = true;
  const std::jthread reader([&] {
    for (int seen = 0; writing;) {
      const std::string value = valueOf(store, 1);
      ASSERT_NE(value.find_first_not_of("0123456789"), 0U) << value;
      ASSERT_GE(std::stoi(value), seen);
      seen = std::stoi(value);
      // Key 2 is put in odd rounds and deleted in even ones, so either answer is right here. Round
      // 300 is even and leaves it absent.
      EXPECT_NE(valueOf(store, 2), kFailed);
    }
  });
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(store.Put(1, bytes(std::to_string(i))), kOk);
    ASSERT_EQ(i % 2 == 0 ? store.Delete(2) : store.Put(2, bytes("odd")), kOk);
  }
  writing = false;
  EXPECT_EQ(valueOf(store, 1), "300");
  EXPECT_EQ(valueOf(store, 2), kAbsent);
}

TEST(HostedStore, LinkedHypervisorsReplicateIt) {
  const HypervisorProcess first(inTestMode());
  const HypervisorProcess second(inTestMode());
  const HypervisorProcess late(inTestMode());
  link(first, {&second});
  Store a(Context(first.Port()), "s");
  a.Put(a.CreateKey("name"), bytes("named"));
  // No client has opened the store on the second hypervisor yet, but being linked is enough for it
  // to know the named key.
  EXPECT_THAT(storeGet(second.Port(), "s", "name"), ElementsAre("named"));
  Store distant(Context(second.Port()), "s", StoreSettings::NoReplication(30'000));
  EXPECT_EQ(distant.Put(1, bytes("from afar")), kOk);

  Store b(Context(second.Port()), "s");
  ASSERT_TRUE(waitUntil([&] { return valueOf(b, 1) == "from afar"; }));
  b.Put(2, bytes("from b"));
  ASSERT_TRUE(waitUntil([&] { return valueOf(a, 2) == "from b"; }));
  {
    const std::jthread rival([&] {
      for (int i = 0; i < 50; ++i) b.Put(3, bytes("b" + std::to_string(i)));
    });
    for (int i = 0; i < 50; ++i) a.Put(3, bytes("a" + std::to_string(i)));
  }
  // Writing a timestamp returns once the other masters have caught up with it. Doing so for both
  // stores covers both directions. The check is for equality alone, as either rival may have won.
  for (Store* store : {&a, &b}) ASSERT_EQ(BinaryWriter().WriteTimestamp(now(*store)), kOk);
  EXPECT_EQ(valueOf(a, 3), valueOf(b, 3));

  // This master has contents of its own before the link, so the two histories must merge: c gains
  // keys 2 and 3, while a and b gain key 4, although the late hypervisor is linked to the first
  // alone.
  Store c(Context(late.Port()), "s");
  c.Put(4, bytes("from c"));
  link(first, {&late});
  EXPECT_TRUE(waitUntil([&] { return valueOf(c, 2) == "from b" && valueOf(c, 3) == valueOf(a, 3); }));
  EXPECT_TRUE(waitUntil([&] { return valueOf(a, 4) == "from c" && valueOf(b, 4) == "from c"; }));
}

}  // namespace
}  // namespace QZ::Testing
