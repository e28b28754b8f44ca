#include <fmt/format.h>
#include <gmock/gmock.h>

#include <sstream>

#include "logins.h"
#include "platform/file_system.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

/// What a stranger asks the node to fetch begins so.
constexpr char kStrangerPath[] = "/stranger";

constexpr char kLoopback[] = "0100007F";

/// The local addresses on which something listens on `port`, in hexadecimal as the kernel writes them.
std::vector<std::string> listeningAddresses(int port) {
  constexpr char kListening[] = "0A";
  const std::string portText = fmt::format(":{:04X}", port);
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string lines = Platform::readWholeFile(table).value_or("");
    for (std::size_t start = lines.find('\n'); start != lines.npos && start + 1 < lines.size();) {
      const std::size_t end = lines.find('\n', start + 1);
      std::istringstream fields(lines.substr(start + 1, end - start - 1));
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.ends_with(portText) && state == kListening)
        addresses.push_back(local.substr(0, local.find(':')));
      start = end;
    }
  }
  return addresses;
}

/// A hypervisor under process services, whose authentication node listens on a port of its own.
class AuthenticationNodeStrangers : public testing::Test {
 protected:
  HypervisorProcess Start() {
    return HypervisorProcess(
        {.settings = R"("processServices":{},"authentication":{"useSubProcess":true,"authNodePort":)" +
                     port.Text() + R"(,"keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann","bob"]})",
         .webSocket = true});
  }

  /// Logs in one who may watch through the hypervisor and its authentication node, which handles one request
  /// after the other, and sees that it worked.
  void LogInToWatch(const HypervisorProcess& hypervisor, const std::string& user) {
    RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    logIn(page, cas, user);
    EXPECT_EQ(page.Ask(R"({"_":"graph"})").ReadStdString("casuser"), user);
  }

  std::vector<std::string> StrangersFetches() {
    std::vector<std::string> targets;
    for (const auto& request : cas.Http().Requests())
      if (request.target.starts_with(kStrangerPath)) targets.push_back(request.target);
    return targets;
  }

  CasServer cas;
  const ReservedPort port;
};

TEST_F(AuthenticationNodeStrangers, GetNothingFromItWhileTheHypervisorStillLogsUsersIn) {
  HypervisorProcess hypervisor = Start();
  LogInToWatch(hypervisor, "ann");
  const auto validation = [&](int stranger) {
    return members(R"({"serviceURL":"http://any","serviceTicket":"ST-1-eve","timeoutInMilliseconds":5000})")
        .Add("keywardURL", cas.Http().Url(fmt::format("{}{}", kStrangerPath, stranger)))
        .ToString();
  };
  const std::string lookup = members(R"({"tenant":"T","service":"s","timeoutInMilliseconds":5000})")
                                 .Add("registry", cas.Http().Url(kStrangerPath))
                                 .ToString();

  // One says nothing of itself, one claims a number from another hypervisor.
  RawPeer silent(port.Number());
  silent.Send(validation(1));
  silent.Send(lookup);
  RawPeer foreign(port.Number());
  foreign.Send(R"({"_":"setPool","pool":"x","hypervisorId":7,"id":3,"uniqueName":"a/1/b"})",
               HeaderType::kControl);
  foreign.Send(validation(2));
  // And a user of the hypervisor's WebSocket port would have it arranged.
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  logIn(page, cas, "cid");
  page.Declare("page");
  EXPECT_EQ(page.Select("qz.local.authentication"), std::nullopt);

  LogInToWatch(hypervisor, "bob");
  EXPECT_THAT(StrangersFetches(), IsEmpty());
  EXPECT_TRUE(silent.WaitUntilClosed());
  EXPECT_TRUE(foreign.WaitUntilClosed());
  EXPECT_THAT(cas.Http().Requests("/proxyValidate"), SizeIs(3));
}

TEST_F(AuthenticationNodeStrangers, ListenOnLoopbackUnlessTheirHypervisorServesAPrivateNetwork) {
  const struct {
    std::string settings;
    bool everywhere;
  } cases[] = {
      {"", false},
      {R"("network":{"onlyLocalConnection":false})", false},
      {R"("network":{"onlyLocalConnection":false,"privateIP":"127.0.0.2"})", false},
      {R"("network":{"onlyLocalConnection":true,"privateIP":"10.1.2.3"})", false},
      {R"("network":{"onlyLocalConnection":false,"privateIP":"10.1.2.3"})", true},
  };
  for (const auto& [settings, everywhere] : cases) {
    SCOPED_TRACE(settings);
    const HypervisorProcess hypervisor({.settings = settings});
    const ChildProcess node({"QZHypervisor", "authentication", "-port", port.Text()},
                            hypervisor.ClientVariables());
    ASSERT_TRUE(waitUntil([&] { return !listeningAddresses(port.Number()).empty(); }));
    if (everywhere) {
      EXPECT_THAT(listeningAddresses(port.Number()), Not(Contains(kLoopback)));
    } else {
      EXPECT_THAT(listeningAddresses(port.Number()), ElementsAre(kLoopback));
    }
  }
}

}  // namespace
}  // namespace QZ
