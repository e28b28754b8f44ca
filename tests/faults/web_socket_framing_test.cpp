// A stranger that breaks the framing of RFC 6455 on a worker's WebSocket port loses its connection with the
// status that names its fault, and nothing of the frame reaches the worker's handler; an honest page beside
// it, and a QZ peer, whose frames are never masked, keep being served. A browser masks every frame and a QZ
// peer none, so a peer is held to the masking of its first frame.

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>

#include "claimant.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::string_literals;

constexpr std::uint16_t kNormal = 1000, kProtocolError = 1002, kInvalidData = 1007;
constexpr WebPage::Options kBrowser{.source = "127.0.0.2"};
constexpr WebPage::Options kUnmaskingPeer{.source = "127.0.0.2", .browser = false};
constexpr WebPage::Options kCompressingBrowser{.source = "127.0.0.2", .compression = true};

std::string message(std::string_view text) { return WebPage::MessagePayload(text); }

struct Stream {
  const char* what;
  WebPage::Options options;
  std::function<std::string(WebPage&)> bytes;
  std::uint16_t status;
};

/// Each must end its connection with its status. A message in them that begins with "bad" must never be
/// handled.
const Stream kStreams[] = {
    {"a continuation without a start", kBrowser,
     [](WebPage& page) { return page.Frame(0x80, message("bad continuation")); }, kProtocolError},
    {"a new message inside a fragmented one", kBrowser,
     [](WebPage& page) { return page.Frame(0x02, message("bad a")) + page.Frame(0x82, message("bad b")); },
     kProtocolError},
    {"a text inside a fragmented message", kBrowser,
     [](WebPage& page) { return page.Frame(0x01, message("bad a")) + page.Frame(0x81, message("bad b")); },
     kProtocolError},
    {"compression that was not agreed", kBrowser,
     [](WebPage& page) { return page.Frame(0xC2, message("bad rsv1")); }, kProtocolError},
    {"the second reserved bit", kBrowser, [](WebPage& page) { return page.Frame(0xA2, message("bad rsv2")); },
     kProtocolError},
    {"the third reserved bit", kBrowser, [](WebPage& page) { return page.Frame(0x92, message("bad rsv3")); },
     kProtocolError},
    {"the compression bit on a continuation", kCompressingBrowser,
     [](WebPage& page) {
       const std::string compressed = page.CompressedPayload("bad rsv1 twice");
       return page.Frame(0x42, compressed.substr(0, 4)) + page.Frame(0xC0, compressed.substr(4));
     },
     kProtocolError},
    {"the compression bit on a ping", kCompressingBrowser,
     [](WebPage& page) { return page.Frame(0xC9, "p"); }, kProtocolError},
    {"an unknown opcode", kBrowser, [](WebPage& page) { return page.Frame(0x83, message("bad opcode")); },
     kProtocolError},
    {"a fragmented ping", kBrowser,
     [](WebPage& page) { return page.Frame(0x09, "p") + page.Frame(0x80, "q"); }, kProtocolError},
    {"a ping of 126 bytes", kBrowser, [](WebPage& page) { return page.Frame(0x89, std::string(126, 'p')); },
     kProtocolError},
    {"a close of 126 bytes", kBrowser,
     [](WebPage& page) { return page.Frame(0x88, "\x03\xE8"s + std::string(124, 'r')); }, kProtocolError},
    {"an unmasked continuation of a masked start", kBrowser,
     [](WebPage&) {
       return WebPage::Frame(0x02, message("bad start"), true) + WebPage::Frame(0x80, " unmasked", false);
     },
     kProtocolError},
    {"an unmasked frame after masked ones", kUnmaskingPeer,
     [](WebPage&) {
       return WebPage::Frame(0x82, message("masked"), true) +
              WebPage::Frame(0x82, message("bad unmasked later"), false);
     },
     kProtocolError},
    {"a masked frame after unmasked ones", kUnmaskingPeer,
     [](WebPage&) {
       return WebPage::Frame(0x82, message("unmasked"), false) +
              WebPage::Frame(0x82, message("bad masked later"), true);
     },
     kProtocolError},
    {"a close of 1 byte", kBrowser, [](WebPage& page) { return page.Frame(0x88, "\x03"); }, kProtocolError},
    {"a close with status 999", kBrowser, [](WebPage& page) { return page.Frame(0x88, "\x03\xE7"); },
     kProtocolError},
    {"a close with status 1005", kBrowser, [](WebPage& page) { return page.Frame(0x88, "\x03\xED"); },
     kProtocolError},
    {"a close with status 5000", kBrowser, [](WebPage& page) { return page.Frame(0x88, "\x13\x88"); },
     kProtocolError},
    {"a close whose reason is not UTF-8", kBrowser,
     [](WebPage& page) { return page.Frame(0x88, "\x03\xE8\xC3"); }, kInvalidData},
    {"a text that is not UTF-8", kBrowser,
     [](WebPage& page) { return page.Frame(0x81, message("bad \xC0\xAF")); }, kInvalidData},
    {"a text with a surrogate, in fragments", kBrowser,
     [](WebPage& page) {
       return page.Frame(0x01, message("bad \xED")) + page.Frame(0x89, "p") + page.Frame(0x80, "\xA0\x80");
     },
     kInvalidData},
    // What follows RFC 6455 is answered in kind.
    {"an empty close", kBrowser, [](WebPage& page) { return page.Frame(0x88, ""); }, kNormal},
    {"a close with status 1000 and a reason", kBrowser,
     [](WebPage& page) {
       return page.Frame(0x88,
                         "\x03\xE8"
                         "bye \xC3\xA9");
     },
     kNormal},
    {"a close with status 4000", kBrowser, [](WebPage& page) { return page.Frame(0x88, "\x0F\xA0"); },
     kNormal},
    {"a close after a message, unmasked", kUnmaskingPeer,
     [](WebPage&) {
       return WebPage::Frame(0x82, message("fine"), false) + WebPage::Frame(0x88, "\x03\xE9", false);
     },
     kNormal},
};

class WebSocketFraming : public testing::Test {
 protected:
  EchoingWorker worker_;
  WebPage honest_{worker_.Port(), {}};
};

TEST_F(WebSocketFraming, AStreamThatBreaksTheFramingEndsWithItsStatusAndReachesNoHandler) {
  ASSERT_EQ(honest_.Ask("echo before"), "before");
  for (const Stream& stream : kStreams) {
    SCOPED_TRACE(stream.what);
    WebPage stranger(worker_.Port(), stream.options);
    ASSERT_TRUE(stranger.Write(stream.bytes(stranger)));
    EXPECT_EQ(stranger.WaitForClose(), stream.status);
    EXPECT_EQ(honest_.Ask("echo still here"), "still here");
  }
  EXPECT_EQ(honest_.Ask(std::string(kHeardQuestion)), "");
  EXPECT_EQ(Claimant(worker_.Port()).Ask("echo from a QZ peer"), "from a QZ peer");
}

TEST_F(WebSocketFraming, FramesThatFollowTheRulesAreTakenAsBefore) {
  const auto fragmented = [](std::uint8_t opcode) {
    return [opcode](std::string_view payload) {
      const std::string_view first = payload.substr(0, 6), rest = payload.substr(6);
      return WebPage::Frame(opcode, first, true) + WebPage::Frame(0x89, "between", true) +
             WebPage::Frame(0x00, rest.substr(0, 3), true) + WebPage::Frame(0x80, rest.substr(3), true);
    };
  };
  EXPECT_EQ(honest_.AskFramed("echo in fragments", fragmented(0x02)), "in fragments");
  EXPECT_EQ(honest_.AskFramed("echo a text \xC3\xA9t\xC3\xA9", fragmented(0x01)), "a text \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(honest_.AskFramed("echo whole",
                              [](std::string_view payload) { return WebPage::Frame(0x81, payload, true); }),
            "whole");

  WebPage compressing(worker_.Port(), {.compression = true});
  EXPECT_EQ(compressing.Ask("echo compressed", true), "compressed");
  EXPECT_EQ(compressing.Ask("echo plain"), "plain");
  EXPECT_EQ(Claimant(worker_.Port()).Ask("echo from a QZ peer"), "from a QZ peer");
}

}  // namespace
}  // namespace QZ
