// An honest page that agreed to compression, and that no authentication tells from a stranger, sends a large
// compressed message of text and many small ones beside a crowd of strangers whose compressed messages
// inflate a thousandfold: the worker reads them all in pieces, and the page must still be answered soon.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>

#include "footprint.h"
#include "strangers.h"
#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

/// Records as a page sends them: names, numbers and words, which deflate packs to about a quarter.
std::string recordsOf(std::size_t size) {
  static constexpr std::array kWords{"select", "worker", "pool",    "answer", "request", "page",   "frame",
                                     "node",   "store",  "replica", "log",    "entry",   "window", "status",
                                     "ready",  "closed", "pending", "user",   "group",   "price",  "amount"};
  std::mt19937 random(11);
  std::string text = "[";
  while (text.size() < size) {
    text += fmt::format(
        R"({{"id":{},"name":"{}-{}","value":{}.{:02},"tags":["{}","{}"],"note":"{} {} {}"}},)",
        random() % 1000000, kWords[random() % kWords.size()], random() % 10000, random() % 100000,
        random() % 100, kWords[random() % kWords.size()], kWords[random() % kWords.size()],
        kWords[random() % kWords.size()], kWords[random() % kWords.size()], kWords[random() % kWords.size()]);
  }
  text.resize(size);
  return text;
}

/// Strangers spread over kCrowdSources that each upgrade with compression, and once all have, send `frame`,
/// which the socket takes whole; they never read.
class Crowd {
 public:
  Crowd(int port, std::size_t strangers, const std::string& frame) {
    for (std::size_t i = 0; i < strangers; ++i) {
      const int socket = connectFrom(kCrowdSources[i % kCrowdSources.size()], port);
      if (socket < 0) throw std::runtime_error("cannot connect");
      sockets_.push_back(socket);
      ::send(socket, kCompressedWebSocketUpgrade.data(), kCompressedWebSocketUpgrade.size(), MSG_NOSIGNAL);
      const std::string answer = readUpgradeAnswer(socket);
      if (answer.find("permessage-deflate") == std::string::npos) throw std::runtime_error("no compression");
    }
    for (const int socket : sockets_)
      if (::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        throw std::runtime_error("the frame is not taken whole");
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() {
    for (const int socket : sockets_) ::close(socket);
  }

 private:
  std::vector<int> sockets_;
};

std::chrono::milliseconds timeOf(const std::function<void()>& action) {
  const auto start = Clock::now();
  action();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

struct Timings {
  std::chrono::milliseconds large;
  std::chrono::milliseconds small;
};

/// The page asks for the weight of a message as large as a page is known to send, then sends 10,000 small
/// requests in one write; both are compressed before they are timed.
Timings servePage(WebPage& page) {
  const std::string request = std::string(kWeighQuestion) + recordsOf(std::size_t{12} << 20);
  const std::string frame = page.NextCompressedRequest(request);
  Timings timings{};
  timings.large = timeOf([&] {
    EXPECT_EQ(page.AskFramed(request, [&](std::string_view) { return frame; }), weightOf(request));
  });
  constexpr std::size_t kSmall = 10'000;
  const std::string records = recordsOf(kSmall + 100);
  std::string frames;
  std::vector<std::string> texts;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < kSmall; ++i) {
    texts.push_back(records.substr(i, 90) + std::to_string(i));
    frames += page.NextCompressedRequest(std::string(kEchoQuestion) + texts.back());
    // Numbers the request just made.
    page.NextRequest("", last);
    if (i == 0) first = last;
  }
  timings.small = timeOf([&] {
    EXPECT_TRUE(page.Write(frames));
    const std::vector<std::string> answers = page.AnswersTo(first, last);
    EXPECT_EQ(answers.front(), texts.front());
    EXPECT_EQ(answers.back(), texts.back());
  });
  return timings;
}

TEST(CompressedPage, IsServedBesideACrowdWhoseCompressedMessagesInflateAThousandfold) {
  EchoingWorker worker;
  WebPage page(worker.Port(), {.compression = true});
  const Timings alone = servePage(page);
  const std::size_t strangers = strangersAtMost(500);
  Timings beside{};
  {
    Crowd crowd(worker.Port(), strangers, compressionBomb(900 * 1024));
    beside = servePage(page);
  }
  EXPECT_LT(beside.large, kHonestPatience);
  EXPECT_LT(beside.small, kHonestPatience);
  fmt::print(
      "a compressed message of 12 MiB of text was answered in {} ms alone and {} ms beside {} strangers, "
      "10,000 small ones in {} ms and {} ms\n",
      alone.large.count(), beside.large.count(), strangers, alone.small.count(), beside.small.count());
}

}  // namespace
}  // namespace QZ
