// Peers that feed a service in a loop, each time with something new. FAULT_TEST_CYCLES says how many times.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/mman.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include <qz/node/context.h>
#include <qz/store/store.h>
#include <qz/transport/parallel_socket.h>
#include <qz/transport/parallel_socket_listener.h>

#include "footprint.h"
#include "logger/event_record.h"
#include "logger/log_files.h"
#include "logger/logger_connection.h"
#include "node/library_node.h"
#include "store/simple_requests.h"
#include "support/hypervisor_process.h"
#include "support/wire_fields.h"
#include "transport/piece_header.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t fingerprintOf(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char byte : bytes) hash = (hash ^ static_cast<std::uint8_t>(byte)) * 1099511628211ULL;
  return hash;
}

/// Makes `attack` once per cycle, the first tenth of them (at least 100, at most half) to warm up, and
/// expects `victim` to end with its memory and descriptors where they were after that. `settle` follows
/// the warm-up and the last cycle.
void expectNoGrowth(int victim, const std::function<void(std::uint32_t cycle)>& attack,
                    const std::function<void()>& settle = {}) {
  constexpr std::uint32_t kLeastWarmUp = 100;
  const auto count = static_cast<std::uint32_t>(faultTestCycles(300));
  const std::uint32_t warmUp = std::min(std::max(count / 10, kLeastWarmUp), count / 2);
  for (std::uint32_t cycle = 0; cycle < warmUp; ++cycle) attack(cycle);
  if (settle) settle();
  const std::uint64_t memory = privateBytesOf(victim);
  const std::size_t descriptors = countDescriptors(victim);

  for (std::uint32_t cycle = warmUp; cycle < count; ++cycle) attack(cycle);
  if (settle) settle();
  EXPECT_TRUE(waitUntil([&] { return countDescriptors(victim) <= descriptors; }))
      << countDescriptors(victim) << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(victim) < memory + kGrowthAllowance; }))
      << privateBytesOf(victim) / kMiB << " MiB, " << memory / kMiB << " MiB before";
  std::cout << fmt::format("{} cycles: {:.1f} MiB -> {:.1f} MiB, {} -> {} descriptors\n", count,
                           double(memory) / kMiB, double(privateBytesOf(victim)) / kMiB, descriptors,
                           countDescriptors(victim));
}

// ---- The store master

/// A client of the store master "qz.store.s" that says only what it is told to.
class StorePeer final : public LibraryNode {
 public:
  explicit StorePeer(const Context& context) : LibraryNode("peer") {
    NodePool pool;
    EXPECT_EQ(Start(*context.GetImpl()), kOk);
    GetImpl().Connect("qz.store.s", pool);
    EXPECT_EQ(pool.Select(master_), kOk);
  }
  ~StorePeer() override { StopAndJoin(); }

  /// The master answers nothing while the observer lives.
  void AddObserver(std::uint32_t id, const std::string& keys) {
    constexpr double kRarely = 3600;
    SendBinary(master_,
               Binary::Copy(wire(std::uint8_t{33}, std::uint8_t{0}, id, std::uint64_t{1}, kRarely, keys)));
  }
  /// What was answered by the end of the request.
  std::string Ask(const std::string& request) {
    EXPECT_EQ(SendBinaryAndWaitWithTimeout(master_, Binary::Copy(request), 30'000), kOk);
    const std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }

  ResultCode OnBinary(const Binary& message, Channel&) override {
    const std::lock_guard lock(mutex_);
    received_ += message.ToString();
    return kOk;
  }

 private:
  NodeId master_;
  std::mutex mutex_;
  std::string received_;
};

/// A selection of keys that mostly do not exist, yet each takes room for as long as the selection is kept.
std::string keySet(std::uint64_t count) {
  std::string keys = wire(count);
  for (std::uint64_t key = 1; key <= count; ++key) keys += wire(key);
  return keys;
}

/// Connects, and has the master keep a snapshot by reference for its slot.
void pinASnapshot(StorePeer& peer) {
  const std::string connected = peer.Ask("\1");
  ASSERT_GE(connected.size(), 5U);
  const std::string slot = connected.substr(1, 4);
  const std::string oldest = peer.Ask(wire(std::uint8_t{37})).substr(1);  // The raw form of a stamp.
  ASSERT_EQ(oldest.size(), 12U);
  static const std::string keys = keySet(4000);
  const std::string answer = peer.Ask(wire(std::uint8_t{21}, std::uint8_t{0}, std::uint8_t{0},
                                           std::uint8_t{1}, slot, oldest, std::string(4, '\0'), keys));
  ASSERT_EQ(answer.substr(0, 5), wire(std::uint8_t{6}, kOk));
}

class StoreMaster : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(store.Put(1, Binary::Copy("after")), kOk);
    Binary value;
    EXPECT_EQ(store.Get(1, value), kOk);
    EXPECT_EQ(value.ToString(), "after");
    Store newcomer(context, "s");
    EXPECT_EQ(newcomer.Get(1, value), kOk);
    EXPECT_EQ(value.ToString(), "after");
  }

  HypervisorProcess hypervisor;
  const int pid = hypervisor.Process().Pid();
  const Context context{hypervisor.Port()};
  Store store{context, "s"};
};

TEST_F(StoreMaster, KeepsNothingOfClientsThatLeaveWithoutAWord) {
  expectNoGrowth(pid, [&](std::uint32_t) {
    StorePeer peer(context);
    pinASnapshot(peer);
  });
}

TEST_F(StoreMaster, KeepsOneSlotForAClientThatConnectsAgainAndAgain) {
  StorePeer peer(context);
  expectNoGrowth(pid, [&](std::uint32_t) { pinASnapshot(peer); });
}

TEST_F(StoreMaster, BoundsTheObserversOfAConnection) {
  const std::string keys = keySet(1000);
  StorePeer peer(context);
  expectNoGrowth(
      pid, [&](std::uint32_t cycle) { peer.AddObserver(cycle, keys); }, [&] { peer.Ask(""); });
  EXPECT_TRUE(hypervisor.WaitForOutput("refuses observers beyond"));
}

// ---- The logger node

TEST(LoggerNodeOfAHypervisor, KeepsNoMoreThanItsBoundOfUnknownProviders) {
  constexpr std::size_t kNameSize = 64 << 10;
  const TempDir folder;
  HypervisorProcess hypervisor({.settings = R"("logger": {"directory": ")" + folder.Path() + "\"}"});
  const Context context(hypervisor.Port());
  const std::unique_ptr<LoggerConnection> logger = LoggerConnection::ThroughHypervisor(context.GetImpl());
  ASSERT_NE(logger, nullptr);
  const auto send = [&](std::string_view provider, std::string_view message) {
    logger->Send(encodeEvent(EventHeader{.timestamp = 1741064767000000100,
                                         .hostName = "host",
                                         .level = 6,
                                         .provider = StringView(provider),
                                         .eventName = "node_creation",
                                         .processName = "peer"},
                             StringView(message), 0, StringView("uid")));
  };

  std::string provider(kNameSize, 'p');
  expectNoGrowth(
      hypervisor.Process().Pid(),
      [&](std::uint32_t cycle) {
        provider.replace(0, 10, fmt::format("{:010}", cycle));
        send(provider, "unknown");
        if (cycle % 100 == 99) logger->Flush();
      },
      [&] { logger->Flush(); });
  EXPECT_TRUE(hypervisor.WaitForOutput(
      fmt::format("More than {} unknown providers", LogFiles::kMaxUnknownProviders)));

  send("praxon_qz", "honest");
  logger->Sync();
  const std::filesystem::directory_iterator files(folder.Path());
  ASSERT_NE(files, end(files));
  EXPECT_THAT(contentsOf(files->path().string()), HasSubstr(R"(event.fields = { message = "honest", )"));
}

// ---- A parallel-socket listener

/// A buffer in pages of its own, which the system takes back when it is freed. One from the allocator would
/// come from a heap of the receiving thread's own, and the allocator keeps up to a few megabytes freed in
/// each of the heaps that it makes, one per thread at once up to eight per core, even once those threads have
/// ended: the listener's process would then seem to hold buffers that it has given up.
class MappedBuffer {
 public:
  explicit MappedBuffer(std::uint64_t size)
      : size_(std::max<std::uint64_t>(size, 1)),
        bytes_(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (bytes_ != MAP_FAILED) ::munmap(bytes_, size_);
  }

  char* Bytes() const { return bytes_ == MAP_FAILED ? nullptr : static_cast<char*>(bytes_); }

 private:
  std::uint64_t size_;
  void* bytes_;
};

/// Listens for parallel sockets, prints its port and then "completed <id> <fingerprint>" for each buffer,
/// and stops when its input ends.
QZ_ROLE(ParallelListener) {
  std::map<std::uint64_t, std::pair<std::unique_ptr<MappedBuffer>, std::uint64_t>> places;
  ParallelSocketListener listener(
      [&](std::uint64_t id, std::uint64_t size) {
        auto& place = places[id] = {std::make_unique<MappedBuffer>(size), size};
        return place.first->Bytes();
      },
      [&](std::uint64_t id) {
        const auto& [buffer, size] = places[id];
        std::printf("completed %lu %lu\n", id, fingerprintOf({buffer->Bytes(), size}));
        places.erase(id);
      },
      [&](std::uint64_t id) { places.erase(id); });
  std::printf("%d\n", listener.Listen("0"));
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

/// A buffer that an honest peer sends a listener after an attack, in bytes that follow from their place.
struct HonestBuffer {
  std::uint64_t id = 0;
  std::size_t size = 0;
  /// Byte i is i * step % 251.
  std::size_t step = 1;
  std::uint64_t pieceSize = 0;
};

/// Sends `buffer` on connections of its own to the ParallelListener at `port`, and expects it received whole.
void expectReceivedWhole(ChildProcess& listener, int port, const HonestBuffer& buffer) {
  constexpr int kConnections = 4;
  constexpr int kPatienceMs = 30'000;
  constexpr std::size_t kPattern = 251;
  std::string bytes(buffer.size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * buffer.step % kPattern);
  ParallelSocket sender;
  ASSERT_TRUE(sender.Connect("127.0.0.1", port, kConnections, buffer.pieceSize));
  ASSERT_TRUE(sender.SendBuffer(buffer.id, bytes.data(), bytes.size()));
  EXPECT_TRUE(sender.Wait(kPatienceMs));
  EXPECT_TRUE(listener.WaitForOutput(fmt::format("completed {} {}\n", buffer.id, fingerprintOf(bytes))));
}

TEST(ParallelSocketListenerProcess, GivesUpTheBuffersOfConnectionsThatHaveGone) {
  constexpr std::uint64_t kSize = 1 << 20;
  ChildProcess listener(role("ParallelListener"));
  const int port = std::stoi(listener.ReadLine().value());
  const std::string half(kSize / 4, 'h');
  // The listener refuses a peer that has more connections than that at once, and it notices those that
  // have gone only once their threads run: on a busy machine, this peer waits for it rather than be refused.
  const std::size_t mostDescriptors =
      countDescriptors(listener.Pid()) + StrangerBounds::kParallelConnectionsPerAddress / 2;
  expectNoGrowth(listener.Pid(), [&](std::uint32_t cycle) {
    ASSERT_TRUE(waitUntil([&] { return countDescriptors(listener.Pid()) < mostDescriptors; }));
    const std::vector<std::uint8_t> header =
        PieceHeader{.totalSize = kSize, .id = cycle, .length = kSize, .offset = 0}.Encode();
    const std::unique_ptr<Socket> socket = connectSocket("127.0.0.1", port, false);
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(socket->SendAll(header.data(), header.size()) && socket->SendAll(half.data(), half.size()));
  });

  // Under an id that a stranger had left unfinished.
  expectReceivedWhole(listener, port, {.id = 7, .size = 10'000'000, .step = 7, .pieceSize = 1'000'000});
}

TEST(ParallelSocketListenerProcess, GivesUpTheBuffersOfConnectionsThatWentAtOnce) {
  // Each is received on a thread of its own, all of them at once.
  constexpr std::uint64_t kAtOnce = 64;
  static_assert(kAtOnce <= StrangerBounds::kParallelConnectionsPerAddress);
  constexpr std::uint64_t kSize = 1 << 20;
  ChildProcess listener(role("ParallelListener"));
  const int port = std::stoi(listener.ReadLine().value());
  const std::size_t descriptors = countDescriptors(listener.Pid());
  const std::string quarter(kSize / 4, 'q');
  std::vector<std::unique_ptr<Socket>> sockets;
  const auto open = [&](std::uint64_t id) {
    const std::vector<std::uint8_t> header =
        PieceHeader{.totalSize = kSize, .id = id, .length = kSize, .offset = 0}.Encode();
    sockets.push_back(connectSocket("127.0.0.1", port, false));
    return sockets.back() != nullptr && sockets.back()->SendAll(header.data(), header.size()) &&
           sockets.back()->SendAll(quarter.data(), quarter.size());
  };
  // One first, so that what the listener makes for its first connection is in the measure before.
  ASSERT_TRUE(open(kAtOnce));
  sockets.clear();
  ASSERT_TRUE(waitUntil([&] { return countDescriptors(listener.Pid()) <= descriptors; }));
  const std::uint64_t memory = privateBytesOf(listener.Pid());

  for (std::uint64_t id = 0; id < kAtOnce; ++id) ASSERT_TRUE(open(id));
  ASSERT_TRUE(waitUntil([&] { return privateBytesOf(listener.Pid()) > memory + kAtOnce * kSize / 8; }))
      << privateBytesOf(listener.Pid()) / kMiB << " MiB while receiving";
  sockets.clear();

  EXPECT_TRUE(waitUntil([&] { return countDescriptors(listener.Pid()) <= descriptors; }));
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(listener.Pid()) < memory + kGrowthAllowance; }))
      << privateBytesOf(listener.Pid()) / kMiB << " MiB, " << memory / kMiB << " MiB before";

  expectReceivedWhole(listener, port, {.id = 3, .size = 3'000'000, .step = 13, .pieceSize = 500'000});
}

}  // namespace
}  // namespace QZ
