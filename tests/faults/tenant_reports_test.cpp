// The tenant that a stranger declares, and the one that its upgrade request forwarded, are quoted briefly and
// escaped where the hypervisor reports that they differ, so that a stranger that has not logged in makes up
// no long line of the console; an honest client beside it is served.

#include <gmock/gmock.h>

#include <sstream>
#include <string>

#include <qz/core/json/jostream.h>

#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "transport/frame_header.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr char kReport[] = "Impossible to modify tenant to (";
/// Two quotes of at most 256 bytes with their marks, and the words of the report.
constexpr std::size_t kLongestLine = 768;

TEST(TenantReports, QuoteTheTenantOfAStrangerBrieflyAndEscaped) {
  CasServer cas;
  HypervisorProcess hypervisor(
      {.settings = R"("authentication":{"keywardURL":")" + cas.Url() + R"("})", .webSocket = true});
  RawPeer client(hypervisor.Port());
  // The longest that a stranger may declare, which its escapes make longer than a quote.
  const std::string tenant = std::string(StrangerBounds::kMaxDeclaredIdentityBytes - 4, 't') + "\x1b[2J";
  WebPage stranger(hypervisor.WebSocketPort(), {.source = "127.0.0.2"});
  const std::string declaration =
      JSON::JOStream().Add("_", "createNode").Add("pool", "echo").Add("tenant", tenant).ToString();
  ASSERT_TRUE(stranger.Write(WebPage::Frame(FrameBits::kFinal | static_cast<std::uint8_t>(Opcode::kBinary),
                                            WebPage::MessagePayload(declaration), true)));

  ASSERT_TRUE(hypervisor.WaitForOutput(kReport));
  std::istringstream console(hypervisor.Process().Output());
  for (std::string line; std::getline(console, line);) {
    if (line.find(kReport) == std::string::npos) continue;
    EXPECT_LE(line.size(), kLongestLine) << line;
    EXPECT_THAT(line, testing::HasSubstr(" [cut from " + std::to_string(tenant.size()) + " bytes]"));
  }
  EXPECT_TRUE(client.Ask(R"({"_":"revision"})").Exist("answer"));
}

}  // namespace
}  // namespace QZ
