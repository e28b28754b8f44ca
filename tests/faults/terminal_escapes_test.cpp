// A stranger's bytes that a terminal would take for the start of an escape sequence reach neither the
// hypervisor's console nor its error history as they are: a C1 control such as CSI, in UTF-8 or as a lone
// byte, is escaped like the other controls, and the history that a page is sent stays well-formed UTF-8.

#include <gmock/gmock.h>

#include <string>
#include <string_view>

#include <qz/core/json/jostream.h>

#include "core/utf8.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "transport/frame_header.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::string_literals;

constexpr char kStrangerAddress[] = "127.0.0.2";
/// CSI as a terminal reads it in UTF-8 (U+009B) and as an 8-bit byte, each followed by what clears a screen.
const std::string kClearInUtf8 = "\xc2\x9b"s + "2J";
const std::string kClearAsAByte = "\x9b"s + "2J";
constexpr std::string_view kInvalid = "The hypervisor received an invalid message: ";
constexpr std::string_view kUnknown = "The hypervisor received a message from an unknown sender: ";

/// Where `text` holds what could end a line or begin an escape sequence, or npos.
std::size_t findTerminalControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = wellFormedLength(text.substr(i));
    const bool control = (byte < 0x20 && byte != '\n') || byte == 0x7f;
    const bool c1 = byte == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || control || c1) return i;
    i += length;
  }
  return std::string_view::npos;
}

std::string frame(std::uint8_t opcode, std::string_view text) {
  return WebPage::Frame(FrameBits::kFinal | opcode, WebPage::MessagePayload(text), true);
}

TEST(TerminalEscapes, OfAStrangerReachNeitherTheConsoleNorTheErrorHistory) {
  HypervisorProcess hypervisor({.webSocket = true});
  WebPage stranger(hypervisor.WebSocketPort(), {.source = kStrangerAddress});
  const auto binary = static_cast<std::uint8_t>(Opcode::kBinary);
  const auto text = static_cast<std::uint8_t>(Opcode::kText);
  ASSERT_TRUE(stranger.Write(frame(binary, "not json " + kClearAsAByte + " " + kClearInUtf8)));
  ASSERT_TRUE(stranger.Write(frame(text, R"({"_":"nosuch","x":")" + kClearInUtf8 + "\"}")));
  ASSERT_TRUE(stranger.Write(frame(
      binary,
      JSON::JOStream().Add("_", "publishError").Add("message", "published " + kClearAsAByte).ToString())));
  ASSERT_THAT(stranger.Ask(R"({"_":"revision"})"), testing::HasSubstr("answer"));

  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::vector<JSON::JIStream> errors = page.Ask(R"({"_":"graph","errors":true})").ReadObjects("errors");
  ASSERT_EQ(errors.size(), 3u);
  for (const JSON::JIStream& error : errors) {
    const std::string message = error.ReadStdString("message");
    EXPECT_EQ(findTerminalControl(message), std::string::npos) << message;
  }
  EXPECT_THAT(errors[0].ReadStdString("message"), testing::EndsWith(R"(\x9b2J \xc2\x9b2J)"));

  ASSERT_TRUE(hypervisor.WaitForOutput(std::string(kUnknown)));
  const std::string console = hypervisor.Process().Output();
  EXPECT_THAT(console, testing::HasSubstr(std::string(kInvalid)));
  EXPECT_EQ(findTerminalControl(console), std::string::npos) << console;
}

/// A node of the socket port, which trusts its peers, may report that it has rejected any node, and the
/// hypervisor then names both in an error of its own: the pool that a stranger declared for its node is
/// quoted there as the stranger's own errors are.
TEST(TerminalEscapes, OfAPoolThatAStrangerDeclaredReachNeitherTheConsoleNorTheHistoryWhenANodeRejectsIt) {
  HypervisorProcess hypervisor({.webSocket = true});
  RawPeer stranger(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::int32_t declared = stranger.Declare("page" + kClearAsAByte + "\n" + kClearInUtf8);
  RawPeer worker(hypervisor.Port());
  worker.Declare("worker");
  worker.Send(JSON::JOStream()
                  .Add("_", "clientRejected")
                  .Add("hypervisorId", 0)
                  .Add("id", declared)
                  .Add("reason", "Unauthorized"));
  worker.Sync();

  ASSERT_TRUE(hypervisor.WaitForOutput("has rejected a node"));
  const std::string console = hypervisor.Process().Output();
  const std::size_t report = console.find("A node worker has rejected a node");
  ASSERT_NE(report, std::string::npos) << console;
  const std::string line = console.substr(report, console.find('\n', report) - report);
  EXPECT_THAT(line, testing::HasSubstr("because of: Unauthorized")) << line;
  EXPECT_EQ(findTerminalControl(line), std::string::npos) << line;

  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::vector<JSON::JIStream> errors = page.Ask(R"({"_":"graph","errors":true})").ReadObjects("errors");
  ASSERT_EQ(errors.size(), 1u);
  const std::string message = errors[0].ReadStdString("message");
  EXPECT_THAT(message, testing::HasSubstr("because of: Unauthorized"));
  EXPECT_EQ(findTerminalControl(message), std::string::npos) << message;
}

}  // namespace
}  // namespace QZ
