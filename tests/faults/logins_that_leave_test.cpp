// A stranger that shows a ticket, or asks where a tenant of its own logs in, and leaves at once, again and
// again: the authentication node goes on with each of these requests, which nobody can call back. An honest
// page's login must still wait for about one answer of a slow server, not for all of those that the
// departed strangers left behind.

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Its connections, one after the other: LEAVING_LOGINS, else 300.
std::size_t strangerConnections() { return countFromEnvironment("LEAVING_LOGINS", 300); }
/// An honest request may wait for the end of the strangers' that were sent before it, then for its own
/// answer, and some time for a busy machine and the sanitizers.
constexpr auto kTurnWait = 2 * kCasLatency + (kUnderSanitizers ? 3s : 1s);
constexpr char kHonestTenant[] = "ACME";
/// Connects from the stranger's address, upgrades, says `text` and leaves.
void sayAndLeave(int port, const std::string& text) {
  const int socket = connectFrom(kStrangerAddress, port);
  if (socket < 0) return;
  const std::string bytes =
      std::string(kWebSocketUpgrade) + webSocketFrame(HeaderWord::Make(false, HeaderType::kMessage), text);
  (void)::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(socket);
}

struct Leaving {
  const char* name;
  /// What each stranger says before it leaves, given its number.
  std::string (*says)(std::size_t);
  /// The requests of the server that the strangers' make.
  const char* path;
  /// Where the hypervisor learns where pages log in.
  const char* server;
};

const Leaving kLeaving[] = {
    {"Tickets", [](std::size_t) { return validationOf(kBadTicket).ToString(); }, "/proxyValidate",
     "keywardURL"},
    {"Lookups",
     [](std::size_t i) {
       return members(R"({"_":"graph"})").Add("tenant", "EVE" + std::to_string(i)).ToString();
     },
     "/api/v1/platform/service/instance", "registryURL"},
};

class LoginsThatLeave : public testing::TestWithParam<Leaving> {
 protected:
  LoginsThatLeave() {
    cas.Register(kHonestTenant, "keyward", cas.Url());
    cas.Http().SetLatency(kCasLatency);
  }

  std::size_t StrangersRequests() {
    std::size_t count = 0;
    for (const auto& request : cas.Http().Requests(GetParam().path)) {
      const bool theirs =
          request.Parameter("ticket") == kBadTicket || request.Parameter("platformId").starts_with("EVE");
      count += theirs ? 1 : 0;
    }
    return count;
  }

  CasServer cas;
};

TEST_P(LoginsThatLeave, LeaveAnHonestLoginOneTurnToWait) {
  HypervisorProcess hypervisor({.settings = R"("authentication":{"useSubProcess":true,")" +
                                            std::string(GetParam().server) + R"(":")" + cas.Url() +
                                            R"(","monitoringUsers":["ann"]})",
                                .webSocket = true});
  RawPeer watcher(hypervisor.Port());
  for (std::size_t i = 0; i < strangerConnections(); ++i)
    sayAndLeave(hypervisor.WebSocketPort(), GetParam().says(i));
  watcher.Sync();
  ASSERT_TRUE(waitUntil([&] { return StrangersRequests() >= 1; }));

  const Clock::time_point start = Clock::now();
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  // Told at once, or once the registry has answered.
  const std::vector<std::string> answers =
      page.Request(members(R"({"_":"graph"})").Add("tenant", kHonestTenant).ToString());
  JSON::JIStream told;
  if (answers.empty()) {
    told = page.Receive("");
  } else {
    told.Parse(answers.back());
  }
  EXPECT_EQ(told.ReadObject("credentials").ReadStdString("keywardURL"), cas.Url());
  const auto found = Clock::now() - start;
  sendLogin(page, cas, "ann");
  EXPECT_EQ(page.Ask(R"({"_":"graph"})").ReadStdString("casuser"), "ann");
  const auto loggedIn = Clock::now() - start;
  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::cout << "beside " << strangerConnections()
            << " strangers that left: the page knew where to log in after " << ms(found)
            << " ms and logged in after " << ms(loggedIn) << " ms; " << StrangersRequests()
            << " of the strangers' requests were made by then\n";
  EXPECT_LT(found, kTurnWait);
  EXPECT_LT(loggedIn - found, kTurnWait);
}

INSTANTIATE_TEST_SUITE_P(Strangers, LoginsThatLeave, testing::ValuesIn(kLeaving),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QZ
