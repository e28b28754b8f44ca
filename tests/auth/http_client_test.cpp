/*
 * Exercises HttpClient against a local HttpServer and, for certificates, against an openssl
 * process. The /echo route answers with what it received, so a test can compare a request with the
 * answer, while the server's list of requests shows headers and cookies. Request headers belong to
 * one client and one request, whereas cookies are shared by the clients of the process.
 */
#include <gmock/gmock.h>

#include <qz/auth/http_client.h>

#include "support/certificates.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/http_server.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;
using testing::StartsWith;

class HttpClientTest : public testing::Test {
 protected:
  HttpClientTest() {
    server_.Route("/echo", [](const HttpServer::Request& request) {
      return HttpServer::Reply{200,
                               request.method + " " + request.Header("content-type") + " " + request.body};
    });
  }

  HttpServer server_;
  HttpClient client_;
  // A failed request must leave this text as it is.
  ZRTUnicodeString answer_{"untouched"};
};

TEST_F(HttpClientTest, GetsPostsAndDeletes) {
  const std::string url = server_.Url("/echo");
  EXPECT_TRUE(client_.Post(url, "\"é€\"", HttpEncodingType::kJson, answer_));
  EXPECT_EQ(toUtf8String(answer_), "POST application/json \"é€\"");
  EXPECT_TRUE(client_.Delete(url, answer_));
  // The two spaces enclose an empty content type, and the body is empty as well.
  EXPECT_EQ(toUtf8String(answer_), "DELETE  ");
  EXPECT_TRUE(client_.Post(url, answer_));
  EXPECT_EQ(toUtf8String(answer_), "POST application/x-www-form-urlencoded ");
  EXPECT_TRUE(client_.Get(url, answer_));
  EXPECT_EQ(toUtf8String(answer_), "GET  ");
}

TEST_F(HttpClientTest, EveryCompleteAnswerIsASuccessAndNoRedirectIsFollowed) {
  char* body = nullptr;
  std::size_t size = 0;
  // The return value 0 means that a complete answer arrived, whatever its status. The body is
  // allocated for the caller, who must release it with std::free.
  ASSERT_EQ(client_.Get(server_.Url("/missing").c_str(), body, size, 30000), 0);
  EXPECT_EQ(std::string(body, size), "no such page");
  std::free(body);

  server_.Route("/moved", {302, "", {"Location: /echo"}});
  EXPECT_EQ(client_.Get(server_.Url("/moved").c_str(), body, size, 30000), 0);
  // An empty body gives a null pointer. The variable still held the freed buffer, so the call must
  // have reset it.
  EXPECT_EQ(body, nullptr);
  std::string headers;
  EXPECT_TRUE(client_.GetResponseHeader(headers));
  EXPECT_THAT(headers, AllOf(StartsWith("HTTP/1.1 302"), HasSubstr("\r\nLocation: /echo\r\n")));
  EXPECT_TRUE(server_.Requests("/echo").empty());
}

TEST_F(HttpClientTest, AddedHeadersAreMergedAndGoWithOneRequest) {
  EXPECT_TRUE(client_.AddRequestHeaders("X-A: 1\r\nX-B: b\r\n"));
  EXPECT_TRUE(client_.AddRequestHeaders("x-a: 2\r\n"));
  // The first three and the last fail as a whole: the good "X-A: 3" before a bad line must not be
  // added either, which the value "1, 2" below confirms.
  for (const char* bad :
       {"X-A: 3\r\nno colon\r\n", "X-A: 3\nX-C: c\r\n", "X A: 3\r\n", "X-A: 3\r\n\r\nbody"}) {
    EXPECT_FALSE(client_.AddRequestHeaders(bad)) << bad;
  }
  client_.Get(server_.Url("/echo"), answer_);
  client_.Get(server_.Url("/echo"), answer_);

  const auto requests = server_.Requests();
  EXPECT_EQ(requests.at(0).Header("x-a"), "1, 2");
  EXPECT_EQ(requests.at(0).Header("x-b"), "b");
  EXPECT_FALSE(requests.at(1).headers.contains("x-a"));
}

TEST_F(HttpClientTest, AllClientsShareTheCookiesOfAServer) {
  // Without a Path the cookie is valid for the whole host, not just below /deep. HttpOnly does not
  // hide it from GetCookie.
  server_.Route("/deep/set", {200, "", {"Set-Cookie: theirs=1; HttpOnly"}});
  ASSERT_TRUE(HttpClient().Get(server_.Url("/deep/set"), answer_));
  EXPECT_TRUE(HttpClient::SetCookie(server_.Url(), "ours", "2"));
  EXPECT_TRUE(HttpClient::SetCookie("http://elsewhere.example", "foreign", "3"));
  EXPECT_FALSE(HttpClient::SetCookie(server_.Url(), "empty", ""));

  ASSERT_TRUE(client_.Get(server_.Url("/echo"), answer_));
  const auto request = server_.Requests("/echo").at(0);
  // The values are joined, so "12" means that the foreign cookie was not sent.
  EXPECT_EQ(request.Cookie("theirs") + request.Cookie("ours") + request.Cookie("foreign"), "12");

  std::string value;
  EXPECT_TRUE(HttpClient::GetCookie(server_.Url(), "theirs", value));
  EXPECT_FALSE(HttpClient::GetCookie(server_.Url(), "foreign", value));
  // A lookup that finds nothing leaves the output as it was.
  EXPECT_EQ(value, "1");
}

TEST_F(HttpClientTest, FailsOnBadAnswersAndUrlsAndLeavesTheAnswerAlone) {
  // 6 << 20 is 6 * 1,048,576 = 6,291,456 bytes; a body of exactly this size is accepted and one
  // byte more is refused.
  constexpr std::size_t kLimit = 6 << 20;
  server_.Route("/largest", {200, std::string(kLimit, 'x')});
  server_.Route("/too-large", {200, std::string(kLimit + 1, 'x')});
  server_.Route("/cut", {200, "abc", {"Content-Length: 4"}});
  server_.Route("/endless-headers", {200, "", std::vector(300, "X: " + std::string(1000, 'x'))});
  ZRTUnicodeString largest;
  EXPECT_TRUE(client_.Get(server_.Url("/largest"), largest));
  EXPECT_EQ(StringView(largest).size(), kLimit);

  const TempDir folder;
  // The file exists, so that URL fails because of its scheme. The URLs with a null character or a
  // line break must fail as a whole and not be cut to the valid /echo.
  for (const std::string& url : {server_.Url("/too-large"), server_.Url("/cut"),
                                 server_.Url("/endless-headers"), "file://" + folder.Write("secret", "text"),
                                 server_.Url("/echo\0x"s), server_.Url("/echo\r\nX: y"), ""s}) {
    EXPECT_FALSE(client_.Get(url, answer_)) << url;
    std::string headers = "stale";
    EXPECT_FALSE(client_.GetResponseHeader(headers));
    EXPECT_EQ(headers, "");
  }
  server_.Hold();
  // The server holds back its answer, so the call must end by its time limit.
  EXPECT_NE(client_.Get(server_.Url("/echo"), answer_, 100), 0);
  EXPECT_EQ(toUtf8String(answer_), "untouched");
}

TEST(HttpClient, ChecksTheCertificateAndItsHostName) {
  CertificateAuthority authority;
  // The certificate names the address alone, so reaching the same server as localhost must fail
  // even once its authority is accepted.
  const ServerCertificate files = authority.Issue("IP:127.0.0.1");
  ChildProcess server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", files.certificate,
                       "-key", files.privateKey});
  std::string line;
  while (!line.starts_with("ACCEPT")) line = server.ReadLine().value();
  // Port 0 lets the system choose a free port, which openssl prints after ACCEPT; the text taken
  // here includes the colon.
  const std::string port = line.substr(line.rfind(':'));

  ZRTUnicodeString answer;
  EXPECT_FALSE(HttpClient().Get("https://127.0.0.1" + port, answer));
  // OpenSSL takes its root certificates from the file that this variable names. The request before
  // it fails for lack of this root.
  const ScopedEnv trust("SSL_CERT_FILE", authority.RootFile());
  EXPECT_FALSE(HttpClient().Get("https://localhost" + port, answer));
  EXPECT_TRUE(HttpClient().Get("https://127.0.0.1" + port, answer));
}

TEST(HttpClient, EncodesEveryUtf8ByteThatIsNotUnreserved) {
  // The characters @, [, ` and { are the direct neighbours of A-Z and a-z in ASCII, so a range
  // that is off by one shows. The slash is encoded too, which makes this fit for a single
  // component but not for a whole URL.
  EXPECT_EQ(HttpClient::EncodeURI("a b&c/é+Z9-._~@[`{"), "a%20b%26c%2F%C3%A9%2BZ9-._~%40%5B%60%7B");
  EXPECT_EQ(toUtf8String(HttpClient::EncodeURI(ZRTUnicodeString("a€"))), "a%E2%82%AC");
}

}  // namespace
}  // namespace QZ::Testing
