#include <gmock/gmock.h>

#include <qz/node/private_services.h>

#include "cli/timed_lru_cache.h"
#include "node/library_node.h"
#include "support/cas_server.h"
#include "support/hypervisor_process.h"
#include "support/recording_node.h"
#include "support/test_hypervisor.h"
#include "transport/handshake.h"
#include "transport/socket.h"

namespace QZ::Testing {
namespace {

using testing::SizeIs;

constexpr char kServicePath[] = "/api/v1/platform/service/instance";

class AuthenticationCommand : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(asker.Start(*hypervisor->GetContext().GetImpl()), kOk);
    NodePool pool;
    asker.GetImpl().Connect("qz.local.authentication", pool);
    pool.Select(node);
    ASSERT_TRUE(waitForStatus(node, Status::kConnected));
  }

  std::string LookUp(const CasServer& registry, const std::string& tenant, const std::string& service) {
    JSON::JOStream request = members(R"({"timeoutInMilliseconds":30000})");
    request.Add("registry", registry.Url()).Add("tenant", tenant).Add("service", service);
    JSON::JIStream answer;
    PrivateServices::CallAndWait(asker, node, request.ToMessage(), [&](const Message& text, Channel&) {
      return answer.Parse(text) ? kOk : kFail;
    });
    EXPECT_TRUE(answer.Exist("serviceURL"));
    return answer.ReadStdString("serviceURL");
  }

  CasServer cas;
  std::optional<TestHypervisor> hypervisor{std::in_place};
  ChildProcess process{{"QZHypervisor", "authentication", std::to_string(hypervisor->Port())}};
  LibraryNode asker{"asker"};
  NodeId node;
};

TEST_F(AuthenticationCommand, ListensOnAGivenPort) {
  const ReservedPort port;
  const ChildProcess second({"QZHypervisor", "authentication", "-port", port.Text()},
                            {{"QZ_HYPERVISOR_PORT", std::to_string(hypervisor->Port())}});
  EXPECT_TRUE(waitUntil([&] { return connectAndPing("127.0.0.1", port.Number(), false) != nullptr; }));
}

TEST_F(AuthenticationCommand, EndsWithItsHypervisor) {
  hypervisor.reset();
  EXPECT_EQ(process.Wait(), 0);
}

TEST_F(AuthenticationCommand, OneRegistryCannotAnswerForAnother) {
  CasServer rogue;
  rogue.Register("ACME", "keyward", "https://rogue");
  cas.Register("ACME", "keyward", "https://acme");
  EXPECT_EQ(LookUp(rogue, "ACME", "keyward"), "https://rogue");
  EXPECT_EQ(LookUp(cas, "ACME", "keyward"), "https://acme");

  EXPECT_EQ(LookUp(cas, "A&b=c", "d e"), "");
  EXPECT_EQ(cas.Http().Requests().back().target,
            std::string(kServicePath) + "?platformId=A%26b%3Dc&serviceId=d%20e");
}

TEST_F(AuthenticationCommand, TakesOnlyAnUnambiguousAnswerOfTheRightForm) {
  for (const std::string body : {R"([{"services":[{"url":"a"}]},{"services":[{"url":"b"}]}])",
                                 R"([{"services":[{"url":"a"},{"url":"b"}]}])", R"({"url":"a"})", "<html>"}) {
    cas.Http().Route(kServicePath, {200, body});
    EXPECT_EQ(LookUp(cas, "ACME", "keyward"), "");
    EXPECT_TRUE(process.WaitForOutput("unexpected answer received from Corvane: " + body));
  }
  cas.Http().Route(kServicePath, {503, ""});
  EXPECT_EQ(LookUp(cas, "ACME", "keyward"), "");
  EXPECT_TRUE(process.WaitForOutput("no response has been received from Corvane"));

  cas.Http().Route("/api/v1/platform/instance", {200, R"({"keywardnta":{"KEYWARD":{"url":"https://all"}}})"});
  EXPECT_EQ(LookUp(cas, "", "keyward"), "https://all");
  EXPECT_EQ(LookUp(cas, "", "keyward"), "https://all");
  EXPECT_THAT(cas.Http().Requests("/api/v1/platform/instance"), SizeIs(2)) << "not cached without a tenant";
}

TEST_F(AuthenticationCommand, EndsWhenACallOutlastsItsDeadline) {
  cas.Http().Hold();
  // The watchdog grants such a call no time, while the HTTP client falls back on a whole minute.
  asker.SendText(node, members(R"({"timeoutInMilliseconds":0})").Add("keywardURL", cas.Url()).ToMessage());
  EXPECT_EQ(process.Wait(), 99);
}

TEST(TimedLruCache, ForgetsTheOldestInsertionAndWhatHasExpired) {
  using namespace std::chrono_literals;
  TimedLruCache<int, char> cache(2, 10min);
  const auto start = std::chrono::system_clock::now();
  cache.Insert(1, 'a', start);
  cache.Insert(2, 'b', start);
  EXPECT_EQ(cache.Lookup(1, start), 'a');
  cache.Insert(3, 'c', start);
  EXPECT_EQ(cache.Lookup(1, start), std::nullopt);

  cache.Insert(2, 'x', start + 5min);
  cache.Insert(4, 'd', start + 5min);
  EXPECT_EQ(cache.Lookup(3, start + 5min), std::nullopt);
  EXPECT_EQ(cache.Lookup(2, start + 10min - 1s), 'b');
  EXPECT_EQ(cache.Lookup(2, start + 10min), std::nullopt);
}

}  // namespace
}  // namespace QZ::Testing
