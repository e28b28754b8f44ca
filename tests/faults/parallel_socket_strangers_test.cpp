// A stranger who holds idle connections to a parallel-socket listener takes a bounded share of its threads,
// loses them once they have been silent for long, and an honest sender beside it is served.

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <qz/transport/parallel_socket.h>
#include <qz/transport/parallel_socket_listener.h>

#include "footprint.h"
#include "idle_crowd.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr char kStranger[] = "127.0.0.2";
constexpr char kHonest[] = "127.0.0.1";

/// The stranger's connections: STRANGER_CONNECTIONS, else fewer than a full attack.
std::size_t strangerConnections() {
  const char* text = std::getenv("STRANGER_CONNECTIONS");
  return text != nullptr ? std::stoul(text) : 3000;
}

/// A listener that keeps what comes in the buffers that it gives.
class Receiver {
 public:
  Receiver()
      : listener_([this](uint64_t, uint64_t size) { return Place(size); },
                  [this](uint64_t) { ++completed_; }) {}

  int Listen() { return listener_.Listen("0"); }
  int Completed() const { return completed_; }
  const std::vector<char>& Buffer() const { return buffer_; }

 private:
  char* Place(uint64_t size) {
    buffer_.assign(size, 0);
    return buffer_.data();
  }

  std::vector<char> buffer_;
  std::atomic<int> completed_ = 0;
  ParallelSocketListener listener_;
};

std::vector<char> someBytes(std::size_t size) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(StrangerDescriptorsOfAParallelSocket, IdleConnectionsOfAStrangerTakeBoundedThreadsAndAreClosed) {
  constexpr int kHonestConnections = 4;
  constexpr std::size_t kSize = 4'000'000;
  Receiver receiver;
  const int port = receiver.Listen();
  ASSERT_GT(port, 0);
  const std::size_t threadsAtStart = countThreads();

  ParallelSocket sender;
  ASSERT_TRUE(sender.Connect(kHonest, port, kHonestConnections, kSize / kHonestConnections));
  IdleCrowd crowd(kStranger);
  crowd.Attack(port, strangerConnections(), {});
  const std::size_t threads = countThreads() - threadsAtStart;
  std::cout << "Of " << crowd.Tried() << " connections the stranger holds " << crowd.Held()
            << " after the attack, for which the listener took " << threads << " threads\n";
  // The honest receivers and senders come on top.
  EXPECT_LE(threads, StrangerBounds::kParallelConnectionsPerAddress + 2 * kHonestConnections + 1);
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() <= StrangerBounds::kParallelConnectionsPerAddress; }));

  const std::vector<char> bytes = someBytes(kSize);
  ASSERT_TRUE(sender.SendBuffer(1, bytes.data(), bytes.size()));
  EXPECT_TRUE(sender.Wait(kPatience.count() * 1000));
  EXPECT_EQ(receiver.Completed(), 1);
  EXPECT_EQ(receiver.Buffer(), bytes);

  // The stranger's idle connections go; the sender's, idle as long, come back when there is work.
  const auto silence = StrangerBounds::kParallelSilence;
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() == 0; }, silence + kPatience));
  const std::vector<char> more = someBytes(kSize / 2);
  ASSERT_TRUE(sender.SendBuffer(2, more.data(), more.size()));
  EXPECT_TRUE(sender.Wait(kPatience.count() * 1000));
  EXPECT_EQ(receiver.Completed(), 2);
  EXPECT_EQ(receiver.Buffer(), more);
}

}  // namespace
}  // namespace QZ
