// A stranger whose login fails, with a long service address that holds a forged line, costs the hypervisor
// short, escaped reports, at most so many a second, whether the ticket is checked by the authentication node
// or beside the compute thread; an honest page still logs in and reads the history, and an honest socket
// client is answered. FAULT_TEST_CYCLES scales the attack down; by default it runs at full size.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <vector>

#include "console_counts.h"
#include "footprint.h"
#include "hypervisor/error_history.h"
#include "hypervisor/error_reporter.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr char kForged[] = "\nforged line";
constexpr std::size_t kPaddingBytes = 60'000;
constexpr std::size_t kStrangers = 100;
constexpr char kRefusal[] = "The hypervisor cannot validate the following Credentials: ";
constexpr std::uint8_t kTextFrame = 0x81;
/// Room for what follows a cut text: " [cut from N bytes]".
constexpr std::size_t kCutNoteBytes = 32;

class LoginReports : public testing::TestWithParam<bool> {
 protected:
  HypervisorProcess Start() {
    const std::string common =
        R"("keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann"],"timeoutInSeconds":5)";
    if (!GetParam())
      return HypervisorProcess({.settings = R"("authentication":{)" + common + "}", .webSocket = true});
    return HypervisorProcess({.settings = R"("processServices":{},"authentication":{"useSubProcess":true,)"
                                          R"("authNodePort":)" +
                                          port.Text() + "," + common + "}",
                              .webSocket = true});
  }

  CasServer cas;
  const ReservedPort port;
};

TEST_P(LoginReports, OfAStrangerAreShortEscapedAndBoundedPerSecond) {
  HypervisorProcess hypervisor = Start();
  RawPeer client(hypervisor.Port());
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  logIn(page, cas, "ann");
  ASSERT_EQ(page.Ask(R"({"_":"graph"})").ReadStdString("casuser"), "ann");
  const std::size_t startConsole = hypervisor.Process().Output().size();

  const std::string serviceUrl = std::string(kPage) + kForged + std::string(kPaddingBytes, 'u');
  const std::string validation =
      members(R"({"_":"proxyValidate","serviceTicket":"ST-1-bad"})").Add("serviceURL", serviceUrl).ToString();
  const std::size_t strangers = faultTestCycles(kStrangers);
  const auto attack = Clock::now();
  std::vector<std::unique_ptr<WebPage>> pests;
  for (std::size_t stranger = 0; stranger < strangers; ++stranger) {
    pests.push_back(
        std::make_unique<WebPage>(hypervisor.WebSocketPort(), WebPage::Options{kStrangerAddress}));
    ASSERT_TRUE(pests.back()->Write(pests.back()->Frame(kTextFrame, WebPage::MessagePayload(validation))));
  }
  for (const auto& pest : pests) pest->WaitForClose();
  const double seconds = std::chrono::duration<double>(Clock::now() - attack).count();

  // The honest ones are still served.
  EXPECT_TRUE(client.Ask(R"({"_":"revision"})").Exist("answer"));
  const JSON::JIStream document = page.Ask(R"({"_":"graph","errors":true})");
  std::size_t refusals = 0;
  std::size_t largest = 0;
  for (const JSON::JIStream& entry : document.ReadObjects("errors")) {
    const std::string message = entry.ReadStdString("message");
    refusals += message.starts_with(kRefusal) ? 1 : 0;
    largest = std::max(largest, message.size());
    EXPECT_EQ(message.find('\n'), message.npos) << message.substr(0, 128);
    EXPECT_LE(message.size(), StrangerBounds::kHistoryStrangerTextBytes + kCutNoteBytes)
        << message.substr(0, 128);
  }
  EXPECT_GT(refusals, 0U);

  const std::string console = hypervisor.Process().Output().substr(startConsole);
  const auto secondsTouched = static_cast<std::size_t>(seconds) + 2;
  const std::size_t lines = countOf(console, kRefusal);
  EXPECT_EQ(countOf(console, kForged), 0U);
  EXPECT_LE(lines, StrangerBounds::kReportsPerPeriod * secondsTouched);
  EXPECT_LE(console.size(), secondsTouched * (StrangerBounds::kReportsPerPeriod + 1) * 1024 * 4);

  fmt::print(
      "{} strangers with a service address of {} bytes ({}): the largest history entry takes {} bytes, the "
      "console took {} bytes with {} refusals in {:.2f} s.\n",
      strangers, serviceUrl.size(), GetParam() ? "authentication node" : "validated beside", largest,
      console.size(), lines, seconds);
}

INSTANTIATE_TEST_SUITE_P(Validators, LoginReports, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByTheAuthenticationNode" : "Beside";
                         });

}  // namespace
}  // namespace QZ
