// A stranger that has sent as much as a login may hold ahead of its verdict is read no further, and so never
// pinged: its login's time-out ends it, whether it stays and answers nothing or has left, and with it the
// descriptor and what it sent, while an honest page is served beside it.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long a login may take, as the settings give it.
constexpr int kLoginSeconds = 2;
/// Slower than a login may take, once the honest page has logged in: the strangers' verdict is the
/// time-out's.
constexpr auto kHangingCas = 8s;

/// The settings' "authentication" section, through the hypervisor's authentication node or not.
std::string authenticationAt(const std::string& url, bool throughNode) {
  return fmt::format(
      R"("authentication":{{"useSubProcess":{},"keywardURL":"{}","timeoutInSeconds":{},"monitoringUsers":["ann"]}})",
      throughNode ? "true" : "false", url, kLoginSeconds);
}

/// A stranger from kStrangerAddress that upgrades, sends `head` and then texts past what a login holds ahead
/// of its verdict, and answers nothing.
class Holder {
 public:
  Holder(int port, const std::string& head) : socket_(connectFrom(kStrangerAddress, port)) {
    if (socket_ < 0) throw std::runtime_error("cannot connect");
    std::string bytes(kWebSocketUpgrade);
    if (!head.empty()) bytes += webSocketFrame(HeaderWord::Make(false, HeaderType::kControl), head);
    const std::string text = R"({"_":"later","pad":")" + std::string(60'000, 'p') + R"("})";
    for (std::size_t sent = 0; sent <= StrangerBounds::kLoginHoldBytes; sent += text.size())
      bytes += webSocketFrame(HeaderWord::Make(false), text);
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t sent = ::send(socket_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("cannot send");
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // The upgrade's answer, so that it leaves nothing unread when it goes.
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char byte = 0;
      if (::recv(socket_, &byte, 1, 0) != 1) throw std::runtime_error("no upgrade");
      answer += byte;
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Leave(); }

  /// Reads, and drops, what comes until the other side closes; false when it does not within `limit`.
  bool WaitUntilClosed(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (char buffer[4096];;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{socket_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(socket_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }
  /// Closes its end in good order, with nothing unread: the other side sees an end of stream, no reset.
  void Leave() {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
  }

 private:
  int socket_;
};

enum class Victim { kHypervisorItself, kHypervisorThroughItsNode, kWorker };
struct Case {
  const char* name;
  Victim victim;
  /// Whether the stranger leaves once it has sent, rather than stay and answer nothing.
  bool leaves;
};
const Case kCases[] = {{"StaysAtTheHypervisorThroughItsNode", Victim::kHypervisorThroughItsNode, false},
                       {"LeavesTheHypervisorThroughItsNode", Victim::kHypervisorThroughItsNode, true},
                       {"StaysAtTheHypervisor", Victim::kHypervisorItself, false},
                       {"LeavesTheHypervisor", Victim::kHypervisorItself, true},
                       {"StaysAtAWorker", Victim::kWorker, false},
                       {"LeavesAWorker", Victim::kWorker, true}};

class HeldStrangers : public testing::TestWithParam<Case> {
 protected:
  CasServer cas;
};

TEST_P(HeldStrangers, AreEndedByTheirLoginsTimeOut) {
  const Case& test = GetParam();
  const bool atWorker = test.victim == Victim::kWorker;
  EchoingWorker worker(authenticationAt(cas.Url(), test.victim == Victim::kHypervisorThroughItsNode));
  HypervisorProcess& hypervisor = worker.Hypervisor();
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  logIn(page, cas, "ann");
  const auto watch = [&] { EXPECT_EQ(graphOnceLoggedIn(page).ReadStdString("casuser"), "ann"); };
  watch();
  cas.Http().SetLatency(kHangingCas);

  const int pid = atWorker ? worker.Pid() : hypervisor.Process().Pid();
  const int port = atWorker ? worker.Port() : hypervisor.WebSocketPort();
  const std::size_t descriptors = countDescriptors(pid);
  // At a worker a login is a "setPool" with a ticket; at the hypervisor, a stranger that shows none is held
  // too when the authentication node validates.
  std::string head;
  if (atWorker)
    head = members(R"({"_":"setPool","pool":"page","hypervisorId":0,"id":9})")
               .Add("subMessage", validationOf(kBadTicket))
               .ToString();
  else if (test.victim == Victim::kHypervisorItself)
    head = validationOf(kBadTicket).ToString();
  const Clock::time_point start = Clock::now();
  Holder stranger(port, head);
  bool ended = false;
  if (test.leaves) {
    EXPECT_TRUE(waitUntil([&] { return countDescriptors(pid) > descriptors; }));
    stranger.Leave();
    ended = waitUntil([&] { return countDescriptors(pid) <= descriptors; }, kLoginSeconds * 1s + kPatience);
  } else {
    ended = stranger.WaitUntilClosed(kLoginSeconds * 1s + kPatience);
  }
  const auto took = Clock::now() - start;
  EXPECT_TRUE(ended) << "still there after " << took / 1ms << " ms";
  const auto served = timeOf(watch);
  EXPECT_LT(served, kHonestPatience);
  fmt::print("a stranger that {} with a login of {} s under way and {} KiB behind it: {} after {} ms\n",
             test.leaves ? "leaves" : "stays", kLoginSeconds, StrangerBounds::kLoginHoldBytes / 1024,
             ended ? "ended" : "still there", took / 1ms);
}

INSTANTIATE_TEST_SUITE_P(Logins, HeldStrangers, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QZ
