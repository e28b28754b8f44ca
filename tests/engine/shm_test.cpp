#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <thread>

#include <qz/system/file_mapping.h>

#include "engine/reactor.h"
#include "engine/shm_connector.h"
#include "engine/shm_output.h"
#include "engine/shm_ring.h"
#include "engine/shm_spares.h"
#include "platform/file_system.h"
#include "system/mapping_seed.h"
#include "test_engine.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;

struct CountingBell final : RingBell {
  void Ring() const override { ++rings; }
  mutable int rings = 0;
};

/// Both ends of one ring, which only move when their bell has rung, as if they slept whenever they could.
class RingTest : public testing::Test {
 protected:
  void Queue(std::size_t frameSize) {
    // With its frame header and header word.
    const std::size_t size = frameSize - (frameSize < 128 ? 3 : frameSize < 65540 ? 5 : 11);
    const Binary payload = pattern_.Extract(sent_.size() % 1000, size);
    sent_.push_back(payload);
    queued_.push_back({HeaderWord::Make(true), payload});
  }

  void Write() {
    if (blocked_ && std::exchange(writerBell_.rings, 0) == 0) return;
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(writer_.Write(queued_)));
    blocked_ = writer_.GetUnsentBytes() > 0;
  }

  void Read() {
    if (!reading_ && std::exchange(readerBell_.rings, 0) == 0) return;
    ASSERT_TRUE(reader_.Read(received_));
    reading_ = reader_.HasInput();
  }

  void ExpectAllArrive() {
    for (int round = 0; round < 1000 && received_.size() < sent_.size(); ++round) {
      Write();
      Read();
    }
    ASSERT_EQ(received_.size(), sent_.size());
    for (std::size_t i = 0; i < sent_.size(); ++i) ASSERT_TRUE(received_[i].payload == sent_[i]) << i;
    sent_.clear();
    received_.clear();
  }

  const Binary pattern_ = Binary::Copy(patternOf(3 * ShmRing::kSize));
  const std::unique_ptr<ShmRing> ring_ = std::make_unique<ShmRing>();
  CountingBell readerBell_;
  CountingBell writerBell_;
  ShmWriter writer_{*ring_, readerBell_};
  ShmReader reader_{*ring_, writerBell_};
  bool blocked_ = false;
  bool reading_ = false;
  std::vector<Binary> sent_;
  std::vector<QueuedMessage> queued_;
  std::vector<QueuedMessage> received_;
};

class RingEndTest : public RingTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(RingEndTest, AFrameStartsAtTheEndOnlyWithRoomForAnyHeader) {
  const std::size_t left = GetParam();
  Queue(ShmRing::kCapacity - left);
  ExpectAllArrive();
  Queue(50);
  Write();
  const std::uint8_t* start = ring_->data + (left < 10 ? 0 : ShmRing::kCapacity - left);
  EXPECT_THAT(std::vector(start, start + 3), testing::ElementsAre(0x82, 48, 0x80));
  // This one finds the whole ring free but for the skipped tail.
  Queue(2 * ShmRing::kSize);
  ExpectAllArrive();
}

INSTANTIATE_TEST_SUITE_P(BytesLeft, RingEndTest, testing::Values(0, 1, 9, 10, 11));

TEST_F(RingTest, AnyInterleavingDeliversEverythingAndLosesNoWakeUp) {
  std::mt19937 random(7);
  for (int lap = 0; lap < 40; ++lap) {
    for (int step = 0; step < 12; ++step) {
      // Sizes near whole fractions of the ring keep ending frames around its end.
      const std::size_t sizes[] = {3 + random() % 20, ShmRing::kCapacity / 4 - random() % 12,
                                   ShmRing::kCapacity - random() % 24};
      Queue(sizes[random() % 3]);
      if (random() % 2 == 0) Write();
      for (auto reads = random() % 4; reads > 0; --reads) Read();
    }
    ExpectAllArrive();
  }
}

TEST_F(RingTest, AReaderThatLeavesAFrameUnfinishedHandsBackAllItReadSoThatTheWriterRingsAgain) {
  Queue(2 * ShmRing::kSize);
  Write();
  ASSERT_TRUE(blocked_);
  for (int round = 0; round < 100 && ring_->pending != 0; ++round) ASSERT_TRUE(reader_.Read(received_));
  EXPECT_EQ(ring_->pending, 0u);
  EXPECT_TRUE(received_.empty());
  readerBell_.rings = 0;
  writerBell_.rings = 1;
  Write();
  EXPECT_EQ(readerBell_.rings, 1);
  ExpectAllArrive();
}

/// Counts its rings for a thread that waits for them.
struct WaitingBell final : RingBell {
  void Ring() const override {
    ++rings;
    rings.notify_all();
  }
  mutable std::atomic<int> rings = 0;
};

TEST(Ring, APatientWriterAndAReaderOnTwoThreadsLoseNoWakeUp) {
  const auto ring = std::make_unique<ShmRing>();
  WaitingBell readerBell;
  WaitingBell writerBell;
  ShmWriter writer(*ring, readerBell);
  ShmReader reader(*ring, writerBell);
  const Binary pattern = Binary::Copy(patternOf(4 * ShmRing::kSize));
  std::vector<Binary> sent;
  for (int i = 0; i < 60; ++i) {
    const std::size_t sizes[] = {100, ShmRing::kCapacity / 3, 3 * ShmRing::kSize + 7, ShmRing::kCapacity};
    sent.push_back(pattern.Extract(i, sizes[i % 4]));
  }

  std::jthread writing([&] {
    const PatientWrites patience;
    std::vector<QueuedMessage> queued;
    for (const Binary& payload : sent) queued.push_back({HeaderWord::Make(true), payload});
    for (std::span<QueuedMessage> left = queued; !left.empty() || writer.GetUnsentBytes() > 0;) {
      const int seen = writerBell.rings;
      left = left.subspan(writer.Write(left));
      if (writer.GetUnsentBytes() > 0) writerBell.rings.wait(seen);
    }
  });
  std::vector<QueuedMessage> received;
  while (received.size() < sent.size()) {
    const int seen = readerBell.rings;
    if (!reader.HasInput()) readerBell.rings.wait(seen);
    ASSERT_TRUE(reader.Read(received));
  }
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(received[i].payload == sent[i]) << i;
}

TEST_F(RingTest, GarbageIsReported) {
  ring_->pending = ShmRing::kSize;
  EXPECT_FALSE(reader_.Read(received_));
  ring_->data[0] = 0x83;
  ring_->pending = 2;
  EXPECT_FALSE(reader_.Read(received_));
}

std::span<std::atomic<std::uint64_t>> slotsOf(FileMapping& mapping, std::uint32_t seed) {
  return {static_cast<std::atomic<std::uint64_t>*>(mapping.Open(seed)), ShmConnector::kSlotCount};
}

/// A writer that wrote shortly before does not ring, so a reader that has taken anything must look again by
/// itself, even when it does not spin.
TEST(ShmTransport, AReaderThatHasTakenInputLooksAgainWithoutBeingRung) {
  const std::shared_ptr<OShm> writer = OShm::Create();
  ASSERT_TRUE(writer);
  const std::shared_ptr<OShm> reader = OShm::Open(writer->GetSeed());
  ASSERT_TRUE(reader);
  const auto reactor = std::make_shared<Reactor>();
  reader->AttachToSet(reactor->Register({Client::CreateAccepted(reader), reader}));
  reactor->Wait(0us);

  std::vector<QueuedMessage> messages{{HeaderWord::Make(false), Message("first")}};
  EXPECT_EQ(writer->Send(messages).taken, 1u);
  ASSERT_TRUE(reactor->Wait(10s));
  std::vector<QueuedMessage> received;
  EXPECT_EQ(reader->Receive(received, true, 0), Output::Reception::kProgress);
  ASSERT_EQ(received.size(), 1u);

  // Nothing else would end this wait before its time-out.
  const auto start = std::chrono::steady_clock::now();
  reactor->Wait(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reader->Receive(received, false, 0), Output::Reception::kNothing);
  reactor->Wait(0us);
  // The promise is kept once: the loop may sleep again.
  EXPECT_FALSE(reactor->Wait(20ms));
  // The reactor's records of the peer and the reader's watch hold each other.
  reader->Close();
  reactor->ForgetOutcome();
}

/// A writer learns that its reader has closed only once the ring is full; from then on it must not wait for
/// room that nobody will make.
TEST(ShmTransport, AWriterWhoseReaderHasClosedTakesEverythingOnceTheRingIsFull) {
  const std::shared_ptr<OShm> writer = OShm::Create();
  ASSERT_TRUE(writer);
  const std::shared_ptr<OShm> reader = OShm::Open(writer->GetSeed());
  ASSERT_TRUE(reader);
  reader->Close();

  const std::string large(ShmRing::kCapacity / 3, 'x');
  for (int i = 0; i < 5; ++i) {
    std::vector<QueuedMessage> messages{{HeaderWord::Make(true), Binary::Copy(large)},
                                        {HeaderWord::Make(true), Binary::Copy(large)}};
    const Output::SendResult result = writer->Send(messages);
    EXPECT_EQ(result.taken, messages.size());
    EXPECT_FALSE(result.blocked);
  }
  EXPECT_FALSE(writer->Send({}).blocked);
}

/// Writers that skip the bell rely on their reader to look again: however the pauses between messages fall
/// around its promise, through its spinning, its sleeping and its other peers, every message arrives. The
/// rings are read by the I/O thread and by the compute thread that spins for input, and whatever the I/O
/// thread must see itself, control frames among them, is left to it: each writer's messages, requests and
/// control frames arrive in the order written, and every answer comes back.
TEST(ShmTransport, MessagesWithPausesOfAnyLengthFromSeveralWritersAllArriveInOrder) {
  constexpr int kPeers = 3;
  constexpr int kThreadsPerPeer = 2;
  constexpr int kMessagesPerThread = 300;
  constexpr int kWriters = kPeers * kThreadsPerPeer;
  std::atomic<int> arrived = 0;
  std::atomic<int> misordered = 0;
  // Only the compute thread writes these.
  std::array<int, kWriters> last;
  last.fill(-1);
  TestEngine server([&](const Incoming& incoming) {
    int writer = 0;
    int number = 0;
    const std::string& text = incoming.bytes;
    const std::size_t at = text.find('@');
    if (at == std::string::npos || std::sscanf(text.c_str() + at + 1, "%d.%d", &writer, &number) != 2) return;
    if (writer < 0 || writer >= kWriters || std::exchange(last[writer], number) != number - 1) ++misordered;
    if (incoming.type == HeaderType::kRequest) incoming.channel.AnswerText(Message(text));
    ++arrived;
  });
  const std::uint32_t seed = server.ListenOnShm();
  std::vector<std::unique_ptr<TestEngine>> clients;
  std::vector<std::jthread> writers;
  std::atomic<int> requested = 0;
  std::atomic<int> answered = 0;
  for (int peer = 0; peer < kPeers; ++peer) {
    clients.push_back(std::make_unique<TestEngine>());
    TestEngine& client = *clients.back();
    const Client to = client->ConnectShm(kSecondId, seed);
    ASSERT_TRUE(to.IsIdentified());
    for (int thread = 0; thread < kThreadsPerPeer; ++thread) {
      const int writer = peer * kThreadsPerPeer + thread;
      writers.emplace_back([&client, &requested, &answered, to, writer, large = peer == 0] {
        std::mt19937 random(static_cast<std::uint32_t>(writer));
        for (int i = 0; i < kMessagesPerThread; ++i) {
          const auto pause = std::chrono::microseconds(random() % 101);
          if (random() % 4 == 0) {
            std::this_thread::sleep_for(pause);
          } else {
            for (const auto end = std::chrono::steady_clock::now() + pause;
                 std::chrono::steady_clock::now() < end;) {
            }
          }
          // The first peer sends large ones, which its own thread writes, waiting for room, and which the
          // reader takes in steps, among the small ones of the others.
          std::string text = "@" + std::to_string(writer) + "." + std::to_string(i);
          if (large && i % 20 == 19) text.append(ShmRing::kCapacity / 3 + random() % 1000, ' ');
          switch (random() % 8) {
            case 0:
              client->Send(to, HeaderWord::Make(false, HeaderType::kControl),
                           Message(R"({"_":"mark","at":")" + text + R"("})"), TraceContext::none);
              break;
            case 1: {
              ++requested;
              const auto outcome = request(client, to, text);
              if (outcome->journal.WaitFor("deleted") && outcome->journal.Count(text) == 1) ++answered;
              break;
            }
            default:
              client->SendText(to, Message(text));
          }
        }
      });
    }
  }
  writers.clear();
  EXPECT_TRUE(waitUntil([&] { return arrived == kWriters * kMessagesPerThread; })) << arrived;
  EXPECT_EQ(misordered, 0);
  EXPECT_EQ(answered, requested);
}

/// A local process may write anything into a mapping. Garbage in a ring, found by whichever thread reads it,
/// the I/O thread or the compute thread that spins for input, is the loss of that peer and nothing more: the
/// engine goes on serving the others.
TEST(ShmTransport, GarbageInARingWhileItIsReadIsTheLossOfThatPeerOnly) {
  std::atomic<int> arrived = 0;
  std::atomic<bool> after = false;
  TestEngine server([&](const Incoming& incoming) {
    ++arrived;
    if (incoming.bytes == "after") after = true;
  });
  const std::uint32_t seed = server.ListenOnShm();
  TestEngine hostile;
  const Client to = hostile->ConnectShm(kSecondId, seed);
  ASSERT_TRUE(to.IsIdentified());
  const auto transport = std::dynamic_pointer_cast<OShm>(to.GetTransport());
  ASSERT_TRUE(transport);
  Platform::SharedMemory mapping;
  ASSERT_TRUE(mapping.Open(makeMappingName(transport->GetSeed(), 0)));
  // The ring that the side which opened the mapping reads.
  ShmRing& ring = static_cast<ShmRing*>(mapping.GetData())[1];

  // Right after a burst, while the compute thread may still spin and read the ring itself. A ring that
  // nobody writes or reads meanwhile: the garbage cannot blend into a real count.
  constexpr int kBurst = 1000;
  for (int i = 0; i < kBurst; ++i) hostile->SendText(to, Message(std::to_string(i)));
  ASSERT_TRUE(waitUntil([&] { return arrived == kBurst; }));
  ring.pending = ShmRing::kSize;
  EXPECT_THAT(waitForLines(server.events, 1), testing::ElementsAre("removed"));

  TestEngine other;
  const Client next = other->ConnectShm(kSecondId, seed);
  ASSERT_TRUE(next.IsIdentified());
  other->SendText(next, Message("after"));
  EXPECT_TRUE(waitUntil([&] { return after.load(); }));
}

TEST(ShmConnector, AnUnansweredRequestIsWithdrawnAndFails) {
  const auto deaf = ShmConnector::Create(0);
  FileMapping mapping;
  const auto slots = slotsOf(mapping, deaf->GetSeed());
  EXPECT_EQ(ShmConnector::Connect(deaf->GetSeed(), 30ms, [] { return false; }), nullptr);
  EXPECT_EQ(slots[0], 0u);

  TestEngine engine;
  std::thread stopper([&] {
    EXPECT_TRUE(waitUntil([&] { return slots[0] >> 32 == 1; }));
    engine->PostCloseOrStop();
  });
  EXPECT_FALSE(engine->ConnectShm(kSecondId, deaf->GetSeed()).IsIdentified());
  stopper.join();
  EXPECT_EQ(slots[0], 0u);
}

TEST(ShmConnector, ARequestDoesNotOutwaitItsConnector) {
  auto dying = ShmConnector::Create(0);
  const std::uint32_t seed = dying->GetSeed();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ShmConnector::Connect(seed, 2 * kPatience, [&] {
    dying.reset();
    return false;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
}

TEST(ShmConnector, ARequestWithoutAProperMappingFailsAndItsSlotIsFreedAMinuteLater) {
  const auto connector = ShmConnector::Create(0);
  FileMapping mapping;
  const auto slots = slotsOf(mapping, connector->GetSeed());
  const std::uint64_t tooSmall = connector->GetSeed();
  slots[3] = std::uint64_t{1} << 32 | tooSmall;
  EXPECT_TRUE(connector->Poll(false, 1000).empty());
  connector->Poll(false, 1060);
  EXPECT_EQ(slots[3], std::uint64_t{2} << 32 | tooSmall);
  connector->Poll(false, 1061);
  EXPECT_EQ(slots[3], 0u);
}

TEST(ShmConnector, MoreRequestersThanSlotsAllConnect) {
  TestEngine server;
  TestEngine client;
  const std::uint32_t seed = server.ListenOnShm();
  std::vector<std::thread> requesters;
  for (int i = 0; i < 12; ++i) {
    requesters.emplace_back([&] { client->SendText(client->ConnectShm(kSecondId, seed), Message("hello")); });
  }
  for (std::thread& requester : requesters) requester.join();
  EXPECT_EQ(waitForLines(server.messages, 12), Texts(12, "hello"));
}

bool isZeroed(const Platform::SharedMemory& memory) {
  const auto* bytes = static_cast<const std::uint8_t*>(memory.GetData());
  return std::all_of(bytes, bytes + memory.GetSize(), [](std::uint8_t byte) { return byte == 0; });
}

std::size_t countDescriptors() { return Platform::listFolder("/proc/self/fd").size(); }

TEST(ShmSpares, AreMadeOnceTakenAndEachIsFreshAndNameless) {
  ShmSpares spares(4096, 60s);
  EXPECT_EQ(spares.CountReady(), 0u);
  const std::unique_ptr<Platform::SharedMemory> first = spares.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetSize(), 4096u);
  ASSERT_TRUE(waitUntil([&] { return spares.CountReady() == ShmSpares::kMostSpares; }));

  std::vector<std::unique_ptr<Platform::SharedMemory>> taken;
  for (std::size_t i = 0; i < ShmSpares::kMostSpares; ++i) {
    taken.push_back(spares.Take());
    ASSERT_TRUE(taken.back());
    EXPECT_TRUE(isZeroed(*taken.back()));
    EXPECT_NE(taken.back()->GetData(), first->GetData());
    EXPECT_NE(publishUnderFreeSeed(*taken.back(), 0, 1), 0u);
  }
  // Taking makes more, up to the limit.
  EXPECT_TRUE(waitUntil([&] { return spares.CountReady() == ShmSpares::kMostSpares; }));
}

TEST(ShmSpares, GoOnceNoneWasTakenForTheirLifetime) {
  const std::size_t before = countDescriptors();
  ShmSpares spares(4096, 300ms);
  const std::unique_ptr<Platform::SharedMemory> taken = spares.Take();
  ASSERT_TRUE(taken);
  // Unless the machine is too slow to make them within their lifetime, spares come and then go.
  static_cast<void>(waitUntil([&] { return spares.CountReady() == ShmSpares::kMostSpares; }, 300ms));
  EXPECT_TRUE(waitUntil([&] { return spares.CountReady() == 0 && countDescriptors() == before + 1; }));
}

TEST(ShmSpares, AFailureIsTheTakersToReport) {
  ShmSpares spares(std::uint64_t{1} << 50);
  EXPECT_FALSE(spares.Take());
  EXPECT_FALSE(spares.Take());
  EXPECT_EQ(spares.CountReady(), 0u);
}

}  // namespace
}  // namespace QZ::Testing
