// A crowd of strangers that agreed to compression and send streams of compressed messages of a byte each,
// which the worker reads as fast as they come: each message holds no more than it is counted for, so that
// the worker holds no more than its bounds let them make it hold, and an honest page is answered meanwhile.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qz/core/binary.h>

#include "footprint.h"
#include "strangers.h"
#include "transport/deflate.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 20'000;

/// Compressed messages of a header word and one letter, one after the other on the sender's stream, each in
/// a frame of its own: a few bytes each.
std::string tinyMessages() {
  const auto deflater = Deflater::InitDeflate(15, false);
  std::string frames;
  for (std::size_t i = 0; i < kMessages; ++i) {
    Binary message = Binary::Copy(std::string_view("x"));
    if (!deflater->CompressMessage(HeaderWord::Make(false), message)) throw std::runtime_error("deflate");
    frames += WebPage::Frame(0xC2, message.ToString(), false);
  }
  return frames;
}

TEST(TinyCompressedMessages, HoldNoMoreThanTheyAreCountedFor) {
  EchoingWorker worker;
  WebPage page(worker.Port(), {.compression = true});
  const std::size_t strangers = strangersAtMost(1000);
  const std::string frames = tinyMessages();
  const std::uint64_t start = privateBytesOf(worker.Pid());
  PeakMemory peak(worker.Pid());
  std::vector<int> sockets;
  for (std::size_t i = 0; i < strangers; ++i) {
    const int socket = connectFrom(kCrowdSources[i % kCrowdSources.size()], worker.Port());
    ASSERT_GE(socket, 0);
    sockets.push_back(socket);
    ::send(socket, kCompressedWebSocketUpgrade.data(), kCompressedWebSocketUpgrade.size(), MSG_NOSIGNAL);
    std::array<char, 1024> answer{};
    ASSERT_GT(::recv(socket, answer.data(), answer.size(), 0), 0);
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  }
  // They write as far as the worker reads, never reading themselves.
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    std::vector<std::size_t> sent(sockets.size());
    while (!stop) {
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        const ssize_t count =
            ::send(sockets[i], frames.data() + sent[i], frames.size() - sent[i], MSG_NOSIGNAL);
        if (count > 0 && (sent[i] += static_cast<std::size_t>(count)) == frames.size()) sent[i] = 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto asked = Clock::now();
    EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + "hello", true), "hello");
    slowest = std::max(slowest, Clock::now() - asked);
  }
  stop = true;
  writer.join();
  const std::uint64_t during = peak.Stop();
  for (const int socket : sockets) ::close(socket);

  constexpr std::size_t kMessage = 16;
  const std::uint64_t allowance =
      crowdAllowance(strangers, kMessage, kMessage, 1) + StrangerBounds::kCompressionStateBytes;
  EXPECT_LE(during, start + allowance) << (during - start) / 1024 << " KiB more";
  EXPECT_LT(slowest, kHonestPatience);
  fmt::print(
      "{} strangers sent compressed messages of a byte: the worker went from {} KiB to {} KiB at most "
      "(allowed {} KiB more); the page waited {} ms at most\n",
      strangers, start >> 10, during >> 10, allowance >> 10,
      std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count());
}

}  // namespace
}  // namespace QZ
