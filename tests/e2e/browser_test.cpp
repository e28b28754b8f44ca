// A page in a real browser talks to a hypervisor and its worker, over ws:// and wss://.
//
// The browser is BROWSER_TEST_CHROMIUM, or else chromium on PATH. Without one the test is skipped, unless
// BROWSER_TEST_REQUIRED=1 says that it must run.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/certificates.h"
#include "support/http_server.h"
#include "support/hypervisor_process.h"
#include "support/locations.h"

namespace QZ {
namespace {

using namespace Testing;

/// Empty when there is none.
std::string findChromium() {
  if (const char* chosen = std::getenv("BROWSER_TEST_CHROMIUM"); chosen != nullptr && *chosen != '\0') {
    return chosen;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/chromium";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool browserIsRequired() {
  const char* required = std::getenv("BROWSER_TEST_REQUIRED");
  return required != nullptr && std::string_view(required) == "1";
}

std::string percentEncoded(std::string_view text) {
  std::string encoded;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || std::strchr("-._~", c) != nullptr) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

/// The base64 of the SHA-256 of the certificate's public key, by which Chromium trusts that key alone.
std::string publicKeyPin(const std::string& certificate) {
  const Outcome outcome = run({"sh", "-c",
                               "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
                               "openssl dgst -sha256 -binary | openssl base64 -A",
                               "sh", certificate});
  if (outcome.exitCode != 0 || outcome.output.size() != 44) {
    throw std::runtime_error("cannot pin the certificate: " + outcome.output);
  }
  return outcome.output;
}

/// The page and its script, from the source tree, and a place for the page to leave its outcome.
void servePage(HttpServer& server) {
  server.Route("/echo.html", HttpServer::Reply{.body = contentsOf(sourcePath("tests/e2e/web/echo.html")),
                                               .headers = {"Content-Type: text/html; charset=utf-8"}});
  server.Route("/qz_web_client.js",
               HttpServer::Reply{.body = contentsOf(sourcePath("tests/e2e/web/qz_web_client.js")),
                                 .headers = {"Content-Type: text/javascript; charset=utf-8"}});
  server.Route("/result", HttpServer::Reply{});
}

/// A headless Chromium that opens `url` with a new profile in `folder`.
Arguments chromiumCommand(const std::string& program, const TempDir& folder, const std::string& url,
                          const std::string& trustedKey) {
  Arguments command{program,
                    "--headless",
                    "--disable-gpu",
                    "--disable-quic",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + folder.Path("profile")};
  // Its sandbox refuses to run as root.
  if (geteuid() == 0) command.emplace_back("--no-sandbox");
  if (!trustedKey.empty()) command.push_back("--ignore-certificate-errors-spki-list=" + trustedKey);
  command.push_back(url);
  return command;
}

class Browser : public testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    chromium_ = findChromium();
    // The authority is trusted through the environment, which is best changed before any thread starts.
    if (!chromium_.empty()) localhostCertificate();
  }

  static inline std::string chromium_;
};

TEST_P(Browser, PageGetsTheEchoOfItsText) {
  const bool secure = GetParam();
  if (chromium_.empty()) {
    if (browserIsRequired()) FAIL() << "BROWSER_TEST_REQUIRED=1, but chromium is not on PATH";
    GTEST_SKIP() << "chromium is not installed; set BROWSER_TEST_CHROMIUM to run this test";
  }

  std::string members = provisioningOf({echoPool()});
  std::string trustedKey;
  if (secure) {
    const ServerCertificate& files = localhostCertificate();
    members +=
        fmt::format(R"(,"network":{{"onlyLocalConnection":true,"certificate":"{}","privateKey":"{}"}})",
                    files.certificate, files.privateKey);
    trustedKey = publicKeyPin(files.certificate);
  }
  HypervisorProcess hypervisor({.settings = members, .webSocket = true});
  const std::string address =
      fmt::format("{}://127.0.0.1:{}", secure ? "wss" : "ws", hypervisor.WebSocketPort());

  HttpServer server;
  servePage(server);
  const std::string text = fmt::format("Grüße über {} ✓", secure ? "wss" : "ws");
  const std::string page = server.Url(
      fmt::format("/echo.html?hypervisor={}&text={}", percentEncoded(address), percentEncoded(text)));

  const TempDir folder;
  // What it keeps in its home and temporary folders goes with the folder, even though it is killed.
  const ChildProcess browser(chromiumCommand(chromium_, folder, page, trustedKey),
                             {{"HOME", folder.Path()}, {"TMPDIR", folder.Path()}});
  ASSERT_TRUE(waitUntil([&] { return !server.Requests("/result").empty(); }))
      << "The page reported nothing: " << page;
  EXPECT_EQ(server.Requests("/result").at(0).body, "answer: " + text);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Browser, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace QZ
