// A hypervisor whose private address is a loopback one can be told to nobody off this machine, so it listens
// on loopback alone, as one that only takes local connections does.

#include <gmock/gmock.h>

#include <string>

#include "cli/listening_sockets.h"
#include "support/hypervisor_process.h"

namespace QZ {
namespace {

using namespace Testing;

/// The addresses that listen on `port`, each as many times as a socket listens there.
std::vector<std::string> listeningAddresses(int port) {
  std::vector<std::string> addresses;
  for (const SocketTableEntry& socket : findListeningSockets(port)) addresses.push_back(socket.address);
  return addresses;
}

bool isAnyAddress(const std::string& address) { return address == "::" || address == "0.0.0.0"; }

TEST(LoopbackPrivateAddress, KeepsTheSocketPortsOnLoopbackAndTheWebSocketUnlessPublished) {
  const struct {
    const char* what;
    std::string network;
    Arguments arguments;
    bool webSocketEverywhere;
  } cases[] = {
      // The harness starts every hypervisor with "-privateIP 127.0.0.1".
      {"on the command line", "{}", {}, false},
      {"another loopback address in the file", R"({"privateIP":"127.0.0.5"})", {}, false},
      {"with a public address elsewhere", "{}", {"-publicAddress", "ws.example.org"}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    HypervisorProcess hypervisor(
        {.settings = R"("network":)" + test.network + "," + provisioningOf({echoPool()}),
         .webSocket = true,
         .arguments = test.arguments});
    EXPECT_THAT(listeningAddresses(hypervisor.Port()), testing::Each(testing::Eq("127.0.0.1")));
    EXPECT_THAT(listeningAddresses(hypervisor.Port()), testing::Not(testing::IsEmpty()));
    const std::vector<std::string> webSocket = listeningAddresses(hypervisor.WebSocketPort());
    ASSERT_EQ(webSocket.size(), 1u);
    EXPECT_EQ(isAnyAddress(webSocket.front()), test.webSocketEverywhere) << webSocket.front();

    // Its own programs and nodes still find it.
    EXPECT_EQ(hypervisor.Command("graph").exitCode, 0);
    EXPECT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).output, "hi\n");
  }
}

}  // namespace
}  // namespace QZ
