/*
 * Follows a user's identity from a CAS answer through ConnectionInfos, ChannelInfos and the
 * credentials JSON, and checks what is kept, compared, removed or looked up on the way. A Granting
 * supplies service URLs to an identity that lacks them, and a registry is asked for the rest. The
 * last test covers when one Granting may replace another.
 */
#include <gtest/gtest.h>

#include <qz/auth/cas_session.h>
#include <qz/auth/credentials.h>
#include <qz/auth/granting.h>
#include <qz/core/json/jostream.h>

#include "auth/connection_infos.h"
#include "auth/identity_services.h"
#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "support/cas_server.h"

namespace QZ::Testing {
namespace {

// The tenant comes from the host name: the part before the first hyphen, in upper case, so
// "acme-eu1-compute" gives "ACME". The null pointer means that this identity has no services to
// ask.
ConnectionInfos annOfAcme() {
  ConnectionInfos identity(nullptr, std::string("acme-eu1-compute"));
  EXPECT_TRUE(identity.ParseCASAnswer(casSuccessXml("ann"), "https://cas", "https://service"));
  return identity;
}

// The slot is moved in and handed back, so a refused update returns the former Granting for the
// caller to inspect.
std::unique_ptr<Granting> refresh(std::unique_ptr<Granting> slot, const char* text, bool expected) {
  JSON::JIStream credentials;
  EXPECT_TRUE(credentials.Parse(text));
  EXPECT_EQ(Granting::UnSerialize(credentials, slot), expected) << text;
  return slot;
}

TEST(Identity, ACasSuccessSurvivesTheCredentialsJson) {
  const ChannelInfos original(annOfAcme());
  const ChannelInfos travelled = Credentials(JSON::JIStream(original.OnBehalfStream())).GetInfos();

  EXPECT_TRUE(travelled == original);
  for (const ChannelInfos& infos : {original, travelled}) {
    EXPECT_EQ(infos.StdCASUser(), "ann");
    EXPECT_EQ(infos.StdCASUserUUID(), "uuid-ann");
    EXPECT_EQ(infos.StdCASUserId(), "id-ann");
    EXPECT_EQ(infos.StdTenantId(), "ACME");
    EXPECT_EQ(infos.StdHost(), "acme-eu1-compute");
    EXPECT_EQ(infos.StdServiceURL(), "https://service");
  }
  EXPECT_EQ(original.StdKeywardURL(), "https://cas");
  // The JSON does not carry the keyward URL. The two still compare equal above, because equality
  // ignores it.
  EXPECT_EQ(travelled.StdKeywardURL(), "");
}

TEST(Identity, AnythingButASuccessThatNamesAUserIsRefused) {
  const std::string success = casSuccessXml("ann");
  // The shortened answer loses its last 30 characters, so it names the user but is not complete
  // XML. In the last case the user element holds markup instead of text.
  for (const std::string& xml :
       {casFailureXml(), std::string(), std::string("<html>busy</html>"),
        success.substr(0, success.size() - 30), casSuccessXml(""), casSuccessXml("<a>ann</a>")}) {
    ConnectionInfos identity(nullptr, std::string("acme"));
    EXPECT_FALSE(identity.ParseCASAnswer(xml, "k", "s")) << xml;
    EXPECT_EQ(identity.StdCASUser(), "");
  }
}

TEST(Identity, ComparesByUserAndTenantOnly) {
  const ChannelInfos ann(annOfAcme());
  // "Acme-other" gives the same tenant as "acme-eu1-compute", and the ids and the rest of the host
  // do not count. User names are compared with their case.
  EXPECT_TRUE(ann == ChannelInfos("Acme-other", "ann", "elsewhere", "other"));
  EXPECT_TRUE(ann != ChannelInfos("acme", "Ann", "", ""));
  EXPECT_TRUE(ann != ChannelInfos("acme2", "ann", "", ""));
  // A default object differs from none although neither has a user, and copying none preserves
  // that difference.
  EXPECT_TRUE(ChannelInfos() != ChannelInfos::none);
  EXPECT_TRUE(ChannelInfos(ChannelInfos::none) == ChannelInfos::none);
}

TEST(Identity, WritesOnlyWhatItKnows) {
  EXPECT_EQ(ChannelInfos::none.OnBehalfStream().ToString(), "{}");
  EXPECT_EQ(ChannelInfos::none.StdKeywardURL(), "");
  EXPECT_EQ(ChannelInfos(ConnectionInfos(nullptr, std::string("a-b"))).OnBehalfStream().ToString(),
            R"({"host":"a-b"})");

  const ChannelInfos read(JSON::JIStream(ChannelInfos("h", "a\"n", "", "u1").OnBehalfStream()));
  EXPECT_EQ(read.StdCASUser(), "a\"n");
  EXPECT_EQ(read.StdCASUserUUID(), "u1");
}

TEST(Identity, RemovalsTouchOnlyTheirOwnCopy) {
  const ChannelInfos original(annOfAcme());
  ChannelInfos copy;
  copy = original;
  copy.RemoveKeywardInfos();
  // The host stays, and with it the tenant; removing the tenant as well leaves what equals a
  // default object.
  EXPECT_EQ(copy.OnBehalfStream().ToString(), R"({"host":"acme-eu1-compute"})");
  EXPECT_EQ(copy.StdCASUser() + copy.StdCASUserId() + copy.StdCASUserUUID() + copy.StdKeywardURL(), "");
  EXPECT_EQ(copy.StdTenantId(), "ACME");
  copy.RemoveTenant();
  EXPECT_TRUE(copy == ChannelInfos());
  EXPECT_EQ(original.StdCASUser(), "ann");
}

TEST(Identity, AGrantingFillsInServicesButNothingIsLookedUpWithoutAContext) {
  const Granting other("from", "https://other", "https://registry", 5, true);
  ConnectionInfos known = annOfAcme();
  known.ApplyGranting(&other);
  // A Granting fills gaps and does not overwrite: the URL from the CAS answer stays, and the
  // missing registry URL is added.
  EXPECT_EQ(known.StdKeywardURL(), "https://cas");
  EXPECT_EQ(known.StdRegistryURL(), "https://registry");

  const Granting registryOnly("from", "", "https://registry", 5, false);
  ConnectionInfos unknown(nullptr, std::string("acme"));
  unknown.ApplyGranting(&registryOnly);
  // A registry URL alone is not enough, since this identity has no services through which to ask.
  // A later Granting can still supply the missing URL.
  EXPECT_EQ(unknown.StdKeywardURL(), "");
  EXPECT_EQ(unknown.RequestCASSessionBySecret(), nullptr);
  unknown.ApplyGranting(&other);
  EXPECT_EQ(unknown.StdKeywardURL(), "https://other");
}

/// Stands in for the registry behind an identity, and counts what it is asked.
class CountingRegistry final : public IdentityServices {
 public:
  std::string ResolveServiceURL(const ServiceQuery& query) override {
    // Counted before the outcome is known, so failed lookups are included; an empty string reports
    // the failure.
    ++lookups;
    return up ? "https://cas/" + query.tenant : std::string();
  }
  std::optional<JSON::JIStream> RequestServiceSecret() override { return std::nullopt; }

  bool up = false;
  int lookups = 0;
};

TEST(Identity, AKeywardURLThatTheRegistryGaveStaysWithTheIdentityOfAChannel) {
  CountingRegistry registry;
  const Granting registryOnly("from", "", "https://registry", 5, false);
  auto identity = std::make_shared<ConnectionInfos>(&registry, std::string("acme-eu1"));
  identity->ApplyGranting(&registryOnly);
  const std::shared_ptr<Engine> engine = Engine::Create({});
  const Client peer = Client::Create(makeClientId(1, 1));
  peer.SetConnectionInfos(identity);
  const Channel channel = ChannelImpl::Create(*engine, peer, 0, {});

  Credentials credentials;
  // A failed lookup is not remembered, so each of these two calls asks the registry.
  EXPECT_EQ(channel.GetCredentials(credentials), kFail);
  EXPECT_EQ(channel.GetCredentials(credentials), kFail);
  EXPECT_EQ(registry.lookups, 2) << "a registry that gave nothing is asked again";

  registry.up = true;
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(channel.GetCredentials(credentials), kOk);
    EXPECT_EQ(toUtf8String(credentials.KeywardURL()), "https://cas/ACME");
  }
  EXPECT_EQ(channel.GetInfos().StdKeywardURL(), "https://cas/ACME");
  EXPECT_EQ(identity->StdKeywardURL(), "https://cas/ACME");
  // Two failures and one success make 3; the other calls used the stored URL. It is also found in
  // the identity that was given to the client, as both share one object.
  EXPECT_EQ(registry.lookups, 3);

  ChannelInfos forgetful = channel.GetInfos();
  forgetful.RemoveKeywardInfos();
  // GetInfos returns an independent copy. Once its URL is removed, it stays empty even though the
  // registry would answer.
  EXPECT_EQ(forgetful.StdKeywardURL(), "");
  EXPECT_EQ(channel.GetInfos().StdKeywardURL(), "https://cas/ACME");
}

TEST(Granting, IsReplacedOnlyByOneForTheSameService) {
  auto slot =
      refresh(nullptr, R"({"from":"a","keywardURL":"K","registryURL":"R","onPremiseMode":"true"})", true);
  // The missing timeout becomes 60, and the string "true" does not count as the boolean.
  EXPECT_EQ(slot->TimeoutInSeconds(), 60.0);
  EXPECT_FALSE(slot->OnPremiseMode());

  // Both URLs differ, so the update is refused and the slot keeps its content.
  slot = refresh(std::move(slot), R"({"from":"b","keywardURL":"K2","registryURL":"R2"})", false);
  EXPECT_EQ(slot->ForWhoStd(), "a");

  // The same keyward URL suffices, although this one names no registry. A timeout of 0 is a value
  // of its own and is not replaced by the default.
  slot = refresh(std::move(slot), R"({"keywardURL":"K","timeoutInSeconds":0,"onPremiseMode":true})", true);
  EXPECT_EQ(slot->TimeoutInSeconds(), 0.0);
  EXPECT_TRUE(slot->OnPremiseMode());

  // Neither names a registry, which counts as the same one.
  slot = refresh(std::move(slot), R"({"keywardURL":"K3"})", true);
  EXPECT_EQ(slot->KeywardURLStd(), "K3");
}

}  // namespace
}  // namespace QZ::Testing
