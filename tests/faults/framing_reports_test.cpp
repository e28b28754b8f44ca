// When the hypervisor closes a stranger's WebSocket connection for a fault of the stranger's frames, its
// console says which fault, in the strangers' reports that it writes at most so many of a second; a peer that
// closes properly is not reported, and an honest page beside them is served.

#include <gmock/gmock.h>

#include <iterator>
#include <string>

#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr WebPage::Options kStranger{.source = "127.0.0.2"};
constexpr char kReport[] = "The hypervisor closed a websocket connection ";

struct Fault {
  std::string frame;
  const char* report;
};

std::string message(std::string_view text) { return WebPage::MessagePayload(text); }

const Fault kFaults[] = {
    {WebPage::Frame(0x83, message("opcode"), true), "that broke the framing of RFC 6455"},
    {WebPage::Frame(0xC2, message("compressed"), true),
     "that sent a compressed message without having agreed to compression"},
    {WebPage::Frame(0x81, "\xff\xfe", true), "that sent a text that is not UTF-8"},
};

TEST(FramingReports, NameTheFaultOfTheStrangerThatTheHypervisorClosed) {
  HypervisorProcess hypervisor({.webSocket = true});
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  {
    WebPage leaving(hypervisor.WebSocketPort(), kStranger);
    ASSERT_TRUE(leaving.Write(WebPage::Frame(0x88, std::string("\x03\xe8", 2), true)));
    EXPECT_EQ(leaving.WaitForClose(), 1000);
  }
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.report);
    WebPage stranger(hypervisor.WebSocketPort(), kStranger);
    ASSERT_TRUE(stranger.Write(fault.frame));
    EXPECT_TRUE(stranger.WaitForClose().has_value());
    EXPECT_TRUE(hypervisor.WaitForOutput(fault.report));
    EXPECT_TRUE(page.Ask(R"({"_":"revision"})").Exist("answer"));
  }
  // One report for each fault, and none for the peer that closed properly.
  const std::string console = hypervisor.Process().Output();
  std::size_t reports = 0;
  for (std::size_t at = console.find(kReport); at != console.npos; at = console.find(kReport, at + 1))
    ++reports;
  EXPECT_EQ(reports, std::size(kFaults)) << console;
}

}  // namespace
}  // namespace QZ
