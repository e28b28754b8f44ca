// A monitoring page that reads the live traffic records more slowly than the nodes make them loses records,
// never its connection nor the answers to its own requests.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <qz/node/context.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kSubscribe[] = R"({"_":"graph","messages":true})";
constexpr char kGraph[] = R"({"_":"graph"})";
constexpr char kDropped[] = "does not read as fast as they come";
/// Far more than may wait for a WebSocket peer before it is given up, were every record kept for it.
constexpr int kMessages = 40;
constexpr std::size_t kMessageSize = 1'000'000;
/// The page reads a byte a microsecond, ten times more slowly than the messages pass.
constexpr auto kTimePerByte = 1us;
constexpr auto kTimePerMessage = kMessageSize * kTimePerByte / 10;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SlowSubscriber, LosesRecordsButNeitherItsConnectionNorItsAnswers) {
  HypervisorProcess hypervisor({.webSocket = true});
  NodesLauncher launcher(Context(hypervisor.Port()));
  NamedNode& server = NamedNode::Launch(launcher, "server");
  NamedNode& client = NamedNode::Launch(launcher, "client");
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  page.Request(kSubscribe);
  ASSERT_TRUE(waitUntil([&] {
    return PrivateServices::IsMonitorEnabled(server) && PrivateServices::IsMonitorEnabled(client);
  }));

  const NodeId peer = client.Select("server");
  const auto start = Clock::now();
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    const std::string message(kMessageSize, '.');
    for (int i = 0; i < kMessages; ++i) {
      std::this_thread::sleep_until(start + i * kTimePerMessage);
      EXPECT_EQ(client.SendTextAndWait(peer, message), kOk);
      ++sent;
    }
  });

  // It asks while it lags behind the records.
  std::size_t read = 0;
  std::uint32_t request = 0;
  while (sent < kMessages && !page.HasEnded()) {
    std::this_thread::sleep_until(start + read * kTimePerByte);
    read += page.ReadFor(100ms);
    if (request == 0 && sent >= kMessages / 2) request = page.SendRequest(kGraph);
  }
  sender.join();

  const std::vector<std::string> answers = page.AnswersTo(request);
  ASSERT_FALSE(answers.empty()) << "the page was cut off after " << read << " bytes";
  EXPECT_EQ(parseJson(answers.back()).ReadInt32("port"), hypervisor.Port());
  EXPECT_EQ(page.Ask(kGraph).ReadInt32("port"), hypervisor.Port());
  // Some records of the traffic came whole.
  while (page.ReceiveBinary().size() < kMessageSize) {
  }
  ASSERT_TRUE(hypervisor.WaitForOutput(kDropped));
  EXPECT_EQ(occurrences(hypervisor.Process().Output(), kDropped), 1u);
}

}  // namespace
}  // namespace QZ::Testing
