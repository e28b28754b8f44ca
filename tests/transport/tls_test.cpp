/*
 * Checks TLS against the `openssl` program in both roles, then what a client reveals in its first
 * message and what remains possible when TLS cannot be set up. ReversingServer wraps `s_server` to
 * test how the client judges certificates, while the TlsGreeter role is the server that `s_client`
 * verifies. TlsLoser runs as a process of its own because a refused identity affects the whole
 * process, and it reports its findings as one line of output.
 */
#include <gmock/gmock.h>

#include "support/certificates.h"
#include "transport/test_peers.h"
#include "transport/tls_library.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using testing::HasSubstr;

/// `openssl s_server`, which sends each line back reversed.
class ReversingServer {
 public:
  explicit ReversingServer(const ServerCertificate& files)
      : program_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-cert", files.certificate, "-key",
                  files.privateKey}) {}

  bool Serves(const std::string& host) const {
    const auto socket = connectSocket(host, port_, true);
    // A refused certificate shows up here as a failed connection, send or read. The nine bytes are
    // the reversed word and its newline.
    return socket && sendText(*socket, "stressed\n") && receive(*socket, 9) == "desserts\n";
  }

 private:
  ChildProcess program_;
  // Reads the output of program_, which must therefore be declared first. Port 0 lets the system
  // choose, and `s_server` prints its choice.
  const int port_ = readPortAfter(program_, "ACCEPT 127.0.0.1:");
};

TEST(Tls, AClientAcceptsOnlyATrustedCertificateForItsHost) {
  const ReversingServer trusted(localhostCertificate());
  EXPECT_TRUE(trusted.Serves("localhost"));
  EXPECT_TRUE(trusted.Serves("127.0.0.1"));
  EXPECT_TRUE(trusted.Serves(""));

  // An address written as a DNS entry does not vouch for a connection to that address; that takes
  // an IP entry, as in the next certificate.
  const ReversingServer byNameOnly(trustedAuthority().Issue("DNS:localhost,DNS:127.0.0.1"));
  EXPECT_TRUE(byNameOnly.Serves("localhost"));
  EXPECT_FALSE(byNameOnly.Serves("127.0.0.1"));

  const ReversingServer byAddressOnly(trustedAuthority().Issue("DNS:elsewhere.test,IP:127.0.0.1"));
  EXPECT_TRUE(byAddressOnly.Serves("127.0.0.1"));
  EXPECT_FALSE(byAddressOnly.Serves("localhost"));
  EXPECT_FALSE(byAddressOnly.Serves(""));

  // This authority is not among those the client trusts, so its certificate fails whatever names
  // it carries.
  CertificateAuthority stranger;
  EXPECT_FALSE(ReversingServer(stranger.Issue()).Serves("localhost"));
}

TEST(Tls, OnlyANameIsSentAsTheServerName) {
  setUpTls();
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    const auto acceptor = Acceptor::Create(0, false, true);
    auto client = connectSocket(host, acceptor->GetPort(), true);
    std::unique_ptr<Socket> server;
    ASSERT_TRUE(waitUntil([&] { return (server = acceptor->Accept()) != nullptr; }));
    // With the client gone, receive returns what was sent as soon as it reaches the end, without
    // waiting for its patience to run out.
    client.reset();
    const std::string hello = receive(*server);
    ASSERT_TRUE(hello.starts_with("\x16\x03"));
    // The first message of a handshake is not encrypted, so a server name would be readable in the
    // raw bytes. The standard permits host names there but not literal addresses.
    EXPECT_EQ(hello.find(host) != std::string::npos, host == "localhost");
  }
}

/// Arguments: a certificate and a key.
QZ_ROLE(TlsGreeter) {
  // The second call must succeed despite its missing file: once the server identity is set up, a
  // further InitServer leaves it in place.
  if (!TlsLibrary::InitServer(arguments[0], arguments[1]) || !TlsLibrary::InitServer("/missing", ""))
    return 1;
  const TestServer server(
      [](Socket& socket) {
        sendText(socket, "hello " + receive(socket, 4));
        // Returning would break the connection, so this keeps reading until the client leaves and
        // has had time to take the greeting.
        receive(socket);
      },
      true);
  std::printf("port %d\n", server.Port());
  return std::getchar();
}

TEST(Tls, OpenSslConnectsToAServerSetUpFromPemFilesOrFromABundle) {
  const ServerCertificate& files = localhostCertificate();
  for (const Arguments& identity :
       {Arguments{files.certificate, files.privateKey}, Arguments{files.bundle, ""}}) {
    ChildProcess server(role("TlsGreeter", identity));
    const int port = readPortAfter(server, "port ");
    // Plain HTTP on the TLS port must not reach the greeting, and the same server must still serve
    // the two clients that follow.
    const auto babbler = connectSocket("127.0.0.1", port, false);
    ASSERT_TRUE(babbler && sendText(*babbler, "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_THAT(receive(*babbler), testing::Not(HasSubstr("hello")));

    for (const char* version : {"-tls1_2", "-tls1_3"}) {
      // By default `s_client` carries on after a failed verification; `-verify_return_error` makes
      // it stop, so that the greeting proves the certificate was accepted.
      ChildProcess client({"openssl", "s_client", "-quiet", version, "-verify_return_error",
                           "-verify_hostname", "localhost", "-connect", "127.0.0.1:" + std::to_string(port)});
      client.WriteLine("you");
      EXPECT_TRUE(client.WaitForOutput("hello you\n")) << client.Output();
    }
  }
}

/// Arguments: a certificate and a key that InitServer is to refuse, and those of a good server.
QZ_ROLE(TlsLoser) {
  std::printf("available %d, ", TlsLibrary::IsAvailable());
  // After one refused identity TLS must stay unavailable, so that even the good pair, tried last,
  // is turned down.
  const bool secure = TlsLibrary::InitServer(arguments[0], arguments[1]) || TlsLibrary::IsAvailable() ||
                      TlsLibrary::InitServer(arguments[2], arguments[3]);

  const auto acceptor = Acceptor::Create(0, false, true);
  const std::string address = "127.0.0.1:" + std::to_string(acceptor->GetPort());
  // Each way is tried only if those before it failed. Accept comes last and shows that none of
  // them even opened a plain connection to the listener.
  const bool connected = connectSocket("127.0.0.1", acceptor->GetPort(), true) ||
                         connectWebSocket("wss://" + address) ||
                         connectWebSocket("wss://localhost:1", {.proxyList = address}) || acceptor->Accept();

  const auto socket = connectSocket("127.0.0.1", acceptor->GetPort(), false);
  // When StartTls fails, the socket must refuse to send as well, or the text would leave
  // unencrypted.
  const bool inTheClear = socket->StartTls("localhost") || sendText(*socket, "secret");
  std::printf("secure %d, connected %d, in the clear %d", secure, connected, inTheClear);
  return 0;
}

TEST(Tls, WithoutItNothingSecureTouchesTheNetwork) {
  const ServerCertificate& good = localhostCertificate();
  const ServerCertificate other = trustedAuthority().Issue();
  const auto outputOf = [&](const std::string& certificate, const std::string& key,
                            const Variables& variables) {
    return run(role("TlsLoser", {certificate, key, good.certificate, good.privateKey}), variables).output;
  };
  const std::string nothing = "secure 0, connected 0, in the clear 0";
  // The key belongs to another certificate, so the pair does not match although both files are
  // valid.
  EXPECT_EQ(outputOf(good.certificate, other.privateKey, {}), "available 1, " + nothing);
  EXPECT_EQ(outputOf(good.certificate, "", {}), "available 1, " + nothing);
  EXPECT_EQ(outputOf("/missing", "", {}), "available 1, " + nothing);

  const TempDir libraries;
  // The loader searches this directory before the system's, finds a file that is no library and
  // fails. The role still runs and reports 0, as TLS is loaded at run time and not needed to
  // start.
  libraries.Write("libssl.so.3", "not a library");
  EXPECT_EQ(outputOf(good.certificate, good.privateKey, {{"LD_LIBRARY_PATH", libraries.Path()}}),
            "available 0, " + nothing);
}

}  // namespace
}  // namespace QZ::Testing
