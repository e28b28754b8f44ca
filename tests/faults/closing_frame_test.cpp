// A WebSocket listener that ends a stranger's stream with a close frame sends nothing after it, not even the
// answers to the requests that the stranger sent before it broke the framing, as RFC 6455 asks of whoever has
// sent its close frame; honest pages beside it are served as before.

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr std::uint16_t kProtocolError = 1002;
constexpr WebPage::Options kStranger{.source = "127.0.0.2"};
/// The answer to a message just before the fault is made while the stream is being ended, and would be
/// written before or after its end as the threads meet: each stream is tried this many times.
constexpr int kTries = 200;

struct Fault {
  const char* what;
  std::string frame;
  std::uint16_t status;
};

const Fault kFaults[] = {
    {"an unknown opcode", WebPage::Frame(0x83, WebPage::MessagePayload("x"), true), kProtocolError},
    {"an unmasked frame after masked ones", WebPage::Frame(0x82, WebPage::MessagePayload("x"), false),
     kProtocolError},
};

/// A message that the hypervisor answers.
const std::string kQuestion = WebPage::Frame(0x82, WebPage::MessagePayload(R"({"_":"revision"})"), true);

class ClosingFrame : public testing::Test {
 protected:
  HypervisorProcess hypervisor_{{.webSocket = true}};
};

TEST_F(ClosingFrame, IsTheLastThatAStrangerWhoBrokeTheFramingIsSent) {
  RawPeer page(hypervisor_.WebSocketPort(), RawPeer::Link::kWebSocket);
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    for (int i = 0; i < kTries; ++i) {
      WebPage stranger(hypervisor_.WebSocketPort(), kStranger);
      ASSERT_TRUE(stranger.Write(kQuestion + fault.frame));
      EXPECT_EQ(stranger.WaitForClose(), fault.status) << "try " << i;
    }
    EXPECT_TRUE(page.Ask(R"({"_":"revision"})").Exist("answer"));
  }
}

}  // namespace
}  // namespace QZ
