// A stranger on the WebSocket port that sends long errors and long bad messages costs the hypervisor a
// bounded history and a bounded console, while an honest socket client and an honest page are answered
// within a second. FAULT_TEST_CYCLES scales the attacks down; by default they run at full size.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "console_counts.h"
#include "footprint.h"
#include "hypervisor/error_history.h"
#include "hypervisor/error_reporter.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kTextBytes = 60'000;
constexpr std::size_t kErrors = 1000;
constexpr std::size_t kConnections = 2000;
constexpr std::size_t kSilentReaders = 20;
constexpr std::uint64_t kMemoryAllowance = (std::uint64_t{64} << 20) + kSanitizerSlack;
/// The sanitizers make the hypervisor's handling of each of the strangers' 60 kB texts several times
/// costlier, and so an honest round among them.
constexpr auto kHonestDelay = kUnderSanitizers ? 5s : 1s;
constexpr char kHonestError[] = "an honest worker's own error";
constexpr char kInvalid[] = "The hypervisor received an invalid message: ";

/// A WebSocket peer from another loopback address that writes frames and never reads what it is answered.
class Pest {
 public:
  explicit Pest(int port) : socket_(connectFrom(kStrangerAddress, port)) {
    if (socket_ < 0) throw std::runtime_error("cannot connect from " + std::string(kStrangerAddress));
    Write(kWebSocketUpgrade);
  }
  Pest(const Pest&) = delete;
  Pest& operator=(const Pest&) = delete;
  ~Pest() { ::close(socket_); }

  void Send(std::string_view text, HeaderType type = HeaderType::kMessage, std::uint32_t number = 0) {
    Write(webSocketFrame(HeaderWord::Make(false, number, type), text));
  }

 private:
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("the hypervisor takes nothing more");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  int socket_;
};

/// Asks, from its own thread, what an honest socket client and an honest page ask, and notes the slowest
/// answer and any wrong one.
class HonestPeers {
 public:
  explicit HonestPeers(HypervisorProcess& hypervisor)
      : client_(hypervisor.Port()), page_(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket) {
    client_.Send(JSON::JOStream().Add("_", "publishError").Add("message", kHonestError));
    client_.Sync();
  }

  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) AskOnce();
    });
  }

  void Stop() {
    stop_ = true;
    thread_.join();
  }

  Clock::duration Slowest() const { return slowest_; }
  std::size_t Rounds() const { return rounds_; }
  const std::vector<std::string>& Failures() const { return failures_; }

  /// The page is shown the history, which a local client is not.
  RawPeer& Page() { return page_; }

 private:
  void AskOnce() {
    try {
      const auto start = Clock::now();
      const bool counted = client_.Ask(R"({"_":"revision"})").Exist("answer");
      Note(start, counted, "the client's revision");
      const auto again = Clock::now();
      const bool watched = page_.Ask(R"({"_":"usage?","mode":1})").Exist("cumulativeUsage");
      Note(again, watched, "the page's usage");
      ++rounds_;
    } catch (const std::exception& failure) {
      failures_.push_back(failure.what());
      stop_ = true;
    }
  }

  void Note(Clock::time_point start, bool right, const char* what) {
    slowest_ = std::max(slowest_, Clock::now() - start);
    if (!right) failures_.push_back(std::string("wrong answer to ") + what);
  }

  RawPeer client_;
  RawPeer page_;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  Clock::duration slowest_{};
  std::size_t rounds_ = 0;
  std::vector<std::string> failures_;
};

/// The bad messages that the console has accounted for: those it quotes, and those it says it left out.
std::size_t accountedBadMessages(const std::string& console) { return accountedReports(console, kInvalid); }

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

TEST(ErrorReportBounds, StrangersLongErrorsAndBadMessagesCostABoundedHistoryAndConsole) {
  HypervisorProcess hypervisor({.webSocket = true});
  const int pid = hypervisor.Process().Pid();
  HonestPeers honest(hypervisor);
  const std::uint64_t startMemory = privateBytesOf(pid);
  const std::size_t startConsole = hypervisor.Process().Output().size();
  const std::size_t errors = faultTestCycles(kErrors);
  const std::size_t connections = faultTestCycles(kConnections);
  const std::string text(kTextBytes, 'e');
  honest.Start();

  // Long errors into the history, and readers of the history that never read.
  {
    Pest stranger(hypervisor.WebSocketPort());
    for (std::size_t error = 0; error < errors; ++error)
      stranger.Send(JSON::JOStream().Add("_", "publishError").Add("message", text + "\nforged").ToString());
  }
  std::vector<std::unique_ptr<Pest>> readers;
  for (std::size_t reader = 0; reader < kSilentReaders; ++reader) {
    readers.push_back(std::make_unique<Pest>(hypervisor.WebSocketPort()));
    readers.back()->Send(R"({"_":"graph","errors":true})", HeaderType::kRequest, 1);
  }

  // Long bad messages, one on each of many connections.
  const auto attack = Clock::now();
  std::vector<std::unique_ptr<Pest>> pests;
  for (std::size_t connection = 0; connection < connections; ++connection) {
    pests.push_back(std::make_unique<Pest>(hypervisor.WebSocketPort()));
    pests.back()->Send("{" + text);
  }
  EXPECT_TRUE(waitUntil([&] { return accountedBadMessages(hypervisor.Process().Output()) >= connections; }))
      << accountedBadMessages(hypervisor.Process().Output()) << " of " << connections;
  const double seconds = std::chrono::duration<double>(Clock::now() - attack).count();
  const std::uint64_t memory = privateBytesOf(pid);
  honest.Stop();

  EXPECT_THAT(honest.Failures(), testing::IsEmpty());
  EXPECT_LT(honest.Slowest(), kHonestDelay);
  EXPECT_LE(memory, startMemory + kMemoryAllowance);

  const std::string console = hypervisor.Process().Output().substr(startConsole);
  const std::size_t quoted = countOf(console, kInvalid);
  // At most so many a second, in each second that the attack touched, and one line for the rest.
  const auto secondsTouched = static_cast<std::size_t>(seconds) + 2;
  EXPECT_LE(quoted, StrangerBounds::kReportsPerPeriod * secondsTouched);
  EXPECT_LE(console.size(), secondsTouched * (StrangerBounds::kReportsPerPeriod + 1) * 1024);
  EXPECT_EQ(countOf(console, std::string(kInvalid) + "{" + std::string(StrangerBounds::kQuotedBytes, 'e')),
            0U);

  // The history keeps the strangers' texts short and escaped, and the honest error with them.
  const JSON::JIStream document = honest.Page().Ask(R"({"_":"graph","errors":true})");
  std::size_t historyBytes = 0;
  std::size_t cutErrors = 0;
  bool honestErrorKept = false;
  for (const JSON::JIStream& entry : document.ReadObjects("errors")) {
    const std::string message = entry.ReadStdString("message");
    historyBytes += message.size();
    honestErrorKept |= message == kHonestError;
    cutErrors += message.ends_with("e [cut from 60007 bytes]") ? 1 : 0;
    EXPECT_EQ(message.find('\n'), message.npos);
    EXPECT_LE(message.size(), StrangerBounds::kHistoryStrangerTextBytes + 32) << message.substr(0, 64);
  }
  EXPECT_TRUE(honestErrorKept);
  EXPECT_GT(cutErrors, 0U);
  EXPECT_LE(historyBytes, StrangerBounds::kHistoryBytes);

  fmt::print(
      "{} errors of {} kB and {} bad messages of {} kB from {}: the history holds {:.2f} MiB, the console "
      "took {:.2f} MiB with {} quotes in {:.2f} s, the hypervisor grew by {:.1f} MiB with {} silent readers "
      "of the history; the slowest of {} honest rounds took {} ms.\n",
      errors, kTextBytes / 1000, connections, kTextBytes / 1000, kStrangerAddress, mebibytes(historyBytes),
      mebibytes(console.size()), quoted, seconds, mebibytes(memory > startMemory ? memory - startMemory : 0),
      kSilentReaders, honest.Rounds(),
      std::chrono::duration_cast<std::chrono::milliseconds>(honest.Slowest()).count());
}

}  // namespace
}  // namespace QZ
