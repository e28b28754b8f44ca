/*
 * Checks the WebSocket handshake from the hash up to whole connections. The first tests call the
 * digest and the request and answer functions directly, comparing exact bytes. The later ones run
 * over loopback sockets, where a hand-fed handshake, an echo server, Node and Python scripts or a
 * canned answer plays one side. Most expected server answers are built from one shared request key
 * and the accept value that belongs to it, so those two constants must change together.
 */
#include <gmock/gmock.h>

#include "support/certificates.h"
#include "support/locations.h"
#include "transport/handshake.h"
#include "transport/sha1.h"
#include "transport/stranger_bounds.h"
#include "transport/test_peers.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;
using testing::Not;

// Node also searches the directories in this variable for modules that it does not find near the
// script.
const Variables kNodeModules{{"NODE_PATH", "/usr/share/nodejs"}};
// Stops before the blank line that ends the head, so that a test can append an extension line
// first. A comparison with a whole answer must add the final "\r\n" itself.
const std::string kAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// Each extra line must bring its own "\r\n", because the key header follows directly. The key's
// name is in lower case here, so these tests also need header names to match regardless of case.
std::string request(const std::string& moreLines = "") {
  return "GET / HTTP/1.1\r\n" + moreLines + "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string script(const std::string& name) { return sourcePath("tests/transport/peers/" + name); }

// SHA-1 appends one marker byte and an eight-byte length, then fills up to a multiple of 64. The
// empty text fits in one block, but 56 bytes + 1 + 8 = 65, so the second text spills its padding
// into another block.
TEST(Sha1, PadsAtEveryKindOfLength) {
  const auto digestOf = [](const std::string& text) {
    const auto digest = sha1(text);
    return Binary::ToBase64(digest.data(), digest.size());
  };
  EXPECT_EQ(digestOf(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "hJg+RBw70m66rkqh+VEp5eVGcPE=");
}

/// The server keeps no deflate state between messages, and asks a client that lets it choose for a window
/// that costs its inflater little to keep.
TEST(Upgrade, AnswersTheFirstOfferIfZlibCanHonourIt) {
  struct Case {
    std::string offer;
    // Empty when the offer is declined; the upgrade itself must still succeed.
    std::string agreed;
    /// What the inflater keeps between messages.
    std::size_t stateBytes = 0;
  };
  // The expected sizes are 8192 plus the client's window, two to the power of its bits: 12 bits
  // give 4096, 9 bits give 512, and a client that names no limit needs the full 32768. A server
  // window limit leaves the sum unchanged. In the last three cases nothing is agreed, even where a
  // usable offer stands second.
  const Case cases[] = {
      {"permessage-deflate", "permessage-deflate; server_no_context_takeover", 8192 + 32768},
      {"permessage-deflate; client_max_window_bits",
       "permessage-deflate; client_max_window_bits=12; server_no_context_takeover", 8192 + 4096},
      {"permessage-deflate; client_max_window_bits=15",
       "permessage-deflate; client_max_window_bits=12; server_no_context_takeover", 8192 + 4096},
      {"permessage-deflate; client_max_window_bits=20",
       "permessage-deflate; client_max_window_bits=12; server_no_context_takeover", 8192 + 4096},
      {"x-webkit-deflate-frame", "x-webkit-deflate-frame", 8192 + 32768},
      {"permessage-deflate; server_no_context_takeover; server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=10; server_no_context_takeover", 8192 + 32768},
      {"permessage-deflate;client_no_context_takeover;client_max_window_bits=9, permessage-deflate; "
       "server_max_window_bits=9",
       "permessage-deflate; client_max_window_bits=9; client_no_context_takeover; server_no_context_takeover",
       8192 + 512},
      {"permessage-deflate; server_max_window_bits=8", ""},
      {"foo, permessage-deflate", ""},
      {";;,", ""},
  };
  for (const auto& [offer, agreed, stateBytes] : cases) {
    std::size_t asked = 0;
    // The callback records the size and grants any request above zero. Without a call, the
    // recorded size stays 0, which is what the declined cases expect.
    const auto upgrade = answerUpgradeRequest(request("Sec-WebSocket-Extensions: " + offer + "\r\n"),
                                              [&](std::size_t bytes) { return (asked = bytes) > 0; });
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->answer,
              kAnswer + (agreed.empty() ? "" : "Sec-WebSocket-Extensions: " + agreed + "\r\n") + "\r\n");
    EXPECT_EQ(upgrade->deflater == nullptr, agreed.empty()) << offer;
    EXPECT_EQ(upgrade->inflation.has_value(), !agreed.empty()) << offer;
    EXPECT_EQ(asked, stateBytes) << offer;
  }
}

// A refusal by the callback costs the client its compression, not its connection: the answer
// simply has no extension line.
TEST(Upgrade, DeclinesCompressionWhoseStateMayNotBeKept) {
  const auto upgrade = answerUpgradeRequest(request("Sec-WebSocket-Extensions: permessage-deflate\r\n"),
                                            [](std::size_t) { return false; });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->answer, kAnswer + "\r\n");
  EXPECT_FALSE(upgrade->deflater);
  EXPECT_FALSE(upgrade->inflation);
}

TEST(Upgrade, HeaderNamesCountOnlyAtTheStartOfALine) {
  // The header's name appears here inside another header's value, so a plain search through the
  // head would wrongly find it.
  const std::string forged = "User-Agent: X-Forwarded-Host: forged\r\n";
  EXPECT_EQ(answerUpgradeRequest(request(forged))->forwardedHost, "");
  EXPECT_EQ(answerUpgradeRequest(request(forged + "x-forwarded-host: tenant\r\n"))->forwardedHost, "tenant");

  EXPECT_THAT(
      makeUpgradeRequest("h", 81, "/p", "X-Forwarded-Host: f\r\n"),
      testing::StartsWith("GET /p HTTP/1.1\r\nHost: h:81\r\nX-Forwarded-Host: f\r\nConnection: Upgrade\r\n"));
  // A host line among the extra headers replaces the generated one, whatever its case, so the
  // request never carries both.
  EXPECT_THAT(makeUpgradeRequest("h", 81, "/p", "A: b\r\nhost: mine\r\n"), Not(HasSubstr("h:81")));
}

TEST(WebSocketServer, TakesARequestInPiecesAndKeepsTheFrameBehindIt) {
  const auto acceptor = Acceptor::Create(0, false, true);
  const auto client = connectSocket("127.0.0.1", acceptor->GetPort(), false);
  std::unique_ptr<Socket> server;
  ASSERT_TRUE(waitUntil([&] { return (server = acceptor->Accept()) != nullptr; }));

  ServerHandshake handshake;
  // Feeds everything but the last "\n", one byte at a time. The second step has no new input and
  // must neither fail nor finish early.
  for (const char byte : request().substr(0, request().size() - 1)) {
    server->Unread({&byte, 1});
    ASSERT_EQ(handshake.Step(*server), ServerHandshake::Status::kPending);
    ASSERT_EQ(handshake.Step(*server), ServerHandshake::Status::kPending);
  }
  // Completes the head and, in the same write, sends a final binary frame with a two-byte payload.
  // The handshake must leave those four bytes buffered for the frame reader.
  ASSERT_TRUE(sendText(*client, "\n\x82\x02hi"));
  ASSERT_TRUE(waitUntil([&] { return handshake.Step(*server) == ServerHandshake::Status::kUpgraded; }));
  EXPECT_EQ(receive(*client, kAnswer.size() + 2), kAnswer + "\r\n");
  EXPECT_TRUE(server->HasBufferedInput());
  EXPECT_EQ(FramePeer(*server).Receive(), "hi");
}

TEST(WebSocketServer, BadPeersLoseOnlyTheirOwnConnection) {
  const TestServer server(echoWebSocket);
  const auto bystander = connectWebSocket("ws://" + server.Address());
  ASSERT_TRUE(bystander);

  // A wrong method is refused after four bytes, without waiting for a full head. The second key
  // lacks one padding character, and the third input reaches the size limit without ending a line.
  for (const std::string& bad :
       {"POST"s, "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=\r\n\r\n"s,
        std::string(StrangerBounds::kHttpHeadBytes, 'G')}) {
    const auto socket = connectSocket("127.0.0.1", server.Port(), false);
    ASSERT_TRUE(sendText(*socket, bad));
    EXPECT_TRUE(isClosedByPeer(*socket)) << bad.substr(0, 20);
  }
  // The expected replies are close frames: 03 EA is code 1002, protocol error, and 03 F1 is 1009,
  // message too big. The first frame sets the compression bit, the second is a ping of 126 bytes
  // where control frames may hold 125, and the third announces 2^62 bytes, which must be refused
  // from the length alone.
  const std::pair<std::string, const char*> badFrames[] = {
      {fromHex("C2 01 07"), "88 02 03 EA"},
      {fromHex("89 7E 00 7E") + std::string(126, 'p'), "88 02 03 EA"},
      {fromHex("82 7F 40 00 00 00 00 00 00 00"), "88 02 03 F1"}};
  for (const auto& [bad, close] : badFrames) {
    const auto socket = connectWebSocket("ws://" + server.Address());
    ASSERT_TRUE(socket && sendText(*socket, bad));
    EXPECT_EQ(receive(*socket, 4), fromHex(close));
    EXPECT_TRUE(isClosedByPeer(*socket));
  }
  // The connection opened before all the bad ones must still work.
  EXPECT_TRUE(echoes(*bystander));
}

TEST(WebSocketServer, ExchangesCompressedMessagesWithNode) {
  const TestServer server(echoWebSocket);
  // The last client insists on an 8-bit server window, so no extension is agreed, yet messages
  // still pass and the connection closes normally.
  const std::pair<const char*, const char*> cases[] = {
      {"{}",
       "permessage-deflate; client_max_window_bits=12; server_no_context_takeover: sent true, received true, "
       "closed 1000\n"},
      {R"({"serverNoContextTakeover":true,"serverMaxWindowBits":13})",
       "permessage-deflate; client_max_window_bits=12; server_max_window_bits=13; "
       "server_no_context_takeover: "
       "sent true, received true, closed 1000\n"},
      {R"({"serverMaxWindowBits":8})", "undefined: sent false, received false, closed 1000\n"},
  };
  for (const auto& [options, report] : cases) {
    EXPECT_EQ(run({"node", script("ws_client.js"), "ws://" + server.Address(), options}, kNodeModules).output,
              report);
  }
}

TEST(WebSocketServer, ExchangesCompressedMessagesWithPython) {
  setUpTls();
  for (const bool secure : {false, true}) {
    const TestServer server(echoWebSocket, secure);
    const std::string url = (secure ? "wss://" : "ws://") + server.Address();
    EXPECT_EQ(run({"/usr/bin/python3", script("websockets_client.py"), url}).output,
              "permessage-deflate, closed 1000\n");
  }
}

TEST(WebSocketClient, ReceivesTheFrameThatNodeSendsWithItsAnswer) {
  ChildProcess server({"node", script("ws_server.js")}, kNodeModules);
  // Waiting for the printed port also ensures that the server is listening before the client
  // connects.
  const std::string address = "127.0.0.1:" + std::to_string(readPortAfter(server, "port "));
  const auto socket = connectWebSocket("ws://" + address + "/room", {.extraHeaders = "X-Guest: me\r\n"});
  ASSERT_TRUE(socket) << server.Output();
  // Must be checked before receiving, which would drain the frame that arrived together with the
  // answer.
  EXPECT_TRUE(socket->HasBufferedInput());
  EXPECT_EQ(FramePeer(*socket).Receive(), "/room for " + address + " and me");
}

TEST(WebSocketClient, WantsACompleteAnswerThatSwitchesProtocols) {
  // Acceptance takes status 101, a Connection header at the start of a line, and the blank line
  // that ends the head.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 101 OK\r\nconnection: upgrade\r\n\r\n", true},
      {"HTTP/1.1 426 Upgrade Required\r\nConnection: Upgrade\r\n\r\n", false},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n", false},
      {"HTTP/1.1 101 OK\r\nX-Connection: Upgrade\r\n\r\n", false},
  };
  for (const auto& [answer, accepted] : cases) {
    const TestServer server([answer](Socket& socket) {
      // Waits for the first byte of the request, so the answer does not precede it.
      receive(socket, 1);
      sendText(socket, answer);
    });
    EXPECT_EQ(connectWebSocket("ws://" + server.Address()) != nullptr, accepted) << answer;
  }
}

TEST(WebSocketClient, AUrlCannotAddLinesToTheRequest) {
  const TestServer server(echoWebSocket);
  // The suffix makes strings that keep their full length. As a plain literal, the last path would
  // end at its zero byte and become the valid "/a".
  for (const std::string& path : {"/a\r\nX-Forwarded-Host: forged"s, "/a\nb"s, "/a\0b"s}) {
    EXPECT_FALSE(connectWebSocket("ws://" + server.Address() + path));
  }
  EXPECT_TRUE(connectWebSocket("ws://" + server.Address()));
  // The valid URL accounts for the one connection, so the bad ones were refused before the client
  // connected.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

}  // namespace
}  // namespace QZ::Testing
