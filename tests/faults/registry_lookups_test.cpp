// Each connection of a WebSocket port that asks where to log in, with a tenant of its own choosing, makes the
// authentication node look that tenant up in the registry, and the cache spares none of them. Strangers that
// open hundreds of such connections must not hold an honest page's lookup, nor its login, behind all of
// theirs.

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

constexpr auto kRegistryLatency = 50ms;
/// The strangers' addresses, 127.0.0.2 and on.
constexpr int kStrangerAddresses = 4;
/// Their connections together: REGISTRY_LOOKUP_CONNECTIONS, else 300.
std::size_t strangerConnections() { return countFromEnvironment("REGISTRY_LOOKUP_CONNECTIONS", 300); }
/// What an honest page may wait for its turn, with some room for a busy machine and the sanitizers.
constexpr auto kHonestWait = kUnderSanitizers ? 4s : 1s;
constexpr char kHonestTenant[] = "ACME";
/// A connection from `source` that upgrades and asks where a tenant of its own logs in, and then waits; -1
/// on failure.
int askingStranger(const char* source, int port, const std::string& tenant) {
  const int socket = connectFrom(source, port);
  const std::string bytes = std::string(kWebSocketUpgrade) +
                            webSocketFrame(HeaderWord::Make(false, HeaderType::kMessage),
                                           members(R"({"_":"graph"})").Add("tenant", tenant).ToString());
  if (socket >= 0 &&
      ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(socket);
    return -1;
  }
  return socket;
}

class RegistryLookups : public testing::Test {
 protected:
  RegistryLookups() {
    cas.Register(kHonestTenant, "keyward", cas.Url());
    cas.Http().SetLatency(kRegistryLatency);
  }
  ~RegistryLookups() override {
    for (const int socket : strangers) ::close(socket);
  }

  std::size_t StrangersLookups() {
    std::size_t count = 0;
    for (const auto& request : cas.Http().Requests("/api/v1/platform/service/instance"))
      count += request.Parameter("platformId").starts_with("EVE") ? 1 : 0;
    return count;
  }

  CasServer cas;
  std::vector<int> strangers;
};

TEST_F(RegistryLookups, AnHonestPageFindsWhereToLogInWhileStrangersKeepTheRegistryBusy) {
  HypervisorProcess hypervisor({.settings = R"("authentication":{"useSubProcess":true,"registryURL":")" +
                                            cas.Url() + R"(","monitoringUsers":["ann"]})",
                                .webSocket = true});
  for (std::size_t i = 0; i < strangerConnections(); ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i % kStrangerAddresses);
    const int socket = askingStranger(source.c_str(), hypervisor.WebSocketPort(), "EVE" + std::to_string(i));
    ASSERT_GE(socket, 0) << source;
    strangers.push_back(socket);
  }
  ASSERT_TRUE(waitUntil([&] { return StrangersLookups() >= 1; }));

  const Clock::time_point start = Clock::now();
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  EXPECT_THAT(page.Request(members(R"({"_":"graph"})").Add("tenant", kHonestTenant).ToString()),
              testing::IsEmpty());
  const JSON::JIStream credentials = page.Receive("").ReadObject("credentials");
  const auto found = Clock::now() - start;
  EXPECT_EQ(credentials.ReadStdString("keywardURL"), cas.Url());

  sendLogin(page, cas, "ann");
  JSON::JIStream graph = page.Ask(R"({"_":"graph"})");
  const auto loggedIn = Clock::now() - start;
  EXPECT_EQ(graph.ReadStdString("casuser"), "ann");
  const auto ms = [](auto duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  };
  std::cout << "beside " << strangers.size() << " strangers' lookups from " << kStrangerAddresses
            << " addresses: the page knew where to log in after " << ms(found) << " ms, logged in after "
            << ms(loggedIn) << " ms; " << StrangersLookups() << " of theirs made by then\n";
  EXPECT_LT(found, kHonestWait);
  EXPECT_LT(loggedIn, kHonestWait + kRegistryLatency);
}

}  // namespace
}  // namespace QZ
