/*
 * Checks the function that holds a node's declared listener against the hypervisor's network
 * settings and returns a message on a mismatch, or no value if the declaration is acceptable. A
 * table of declarations and verdicts runs against one set of settings; the port reserved for the
 * authentication node has a test of its own.
 */
#include "hypervisor/nodes/listen_check.h"

#include <gmock/gmock.h>

#include "auth/authentication_settings_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/raw_peer.h"

namespace QZ::Testing {
namespace {

// An absent message means acceptance and becomes "ok", so that the table can hold both outcomes as
// text.
std::string check(const HypervisorSettingsImpl& settings, std::string_view declaration,
                  std::string_view pool = "p") {
  return checkListenDeclaration(JSON::JIStream(members(declaration)), pool, settings).value_or("ok");
}

TEST(ListenCheck, HoldsDeclarationsAgainstTheNetworkSettings) {
  HypervisorSettingsImpl settings;
  settings.socketRange = "3000-3010";
  settings.webSocketRange = "5000";
  // With a certificate configured, a declaration of type 3 must bring SSL settings, whereas type 2
  // passes without them.
  settings.certificate = "/nowhere/c.pem";
  settings.privateKey = "/nowhere/k.pem";

  // Ranges include their ends: 3010 passes and 3011 does not. The rows of type 3 get one step
  // further each time, from port to SSL to certificate to key. The last one shows that paths are
  // normalised before they are compared, as /nowhere/x/../c.pem counts as /nowhere/c.pem.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"distant":{},"ssl":true})", "ok"},
      {R"({"type":5})", "ok"},
      {R"({"type":1})", R"(Missing required key "shm")"},
      {R"({"type":1,"shm":0})", "Invalid shm seed"},
      {R"({"type":1,"shm":7,"ssl":true})", "Unexpected SSL settings"},
      {R"({"type":2})", R"(Missing required key "port")"},
      {R"({"type":2,"port":0})", "Invalid port: 0"},
      {R"({"type":2,"port":3011})", "Invalid port: 3011 (expected 3000-3010)"},
      {R"({"type":2,"port":3010})", "ok"},
      {R"({"type":3,"port":3000})", "Invalid ws port: 3000 (expected 5000)"},
      {R"({"type":3,"port":5000})", "Expected SSL settings"},
      {R"({"type":3,"port":5000,"ssl":true})",
       "Certificate path '' does not match the expected path '/nowhere/c.pem'"},
      {R"({"type":3,"port":5000,"ssl":true,"certificate":"/nowhere/c.pem","privateKey":"/k"})",
       "Private key path '/k' does not match the expected path '/nowhere/k.pem'"},
      {R"({"type":3,"port":5000,"ssl":true,"certificate":"/nowhere/x/../c.pem","privateKey":"/nowhere/k.pem"})",
       "ok"},
  };
  for (const auto& [declaration, verdict] : cases)
    EXPECT_EQ(check(settings, declaration), verdict) << declaration;

  // Set after the table because accepted rows such as the one with port 3010 do not declare
  // onlyLocal and would now fail.
  settings.onlyLocalConnection = true;
  EXPECT_EQ(check(settings, R"({"type":2,"port":3000})"), "Node should only listen on local interfaces");
}

TEST(ListenCheck, LetsOnlyTheAuthenticationNodeUseItsFixedPort) {
  HypervisorSettingsImpl settings;
  settings.socketRange = "3000";
  settings.processServices = true;
  settings.authentication = std::make_shared<AuthenticationSettingsImpl>();
  // Port 2929 lies outside the range, which is just 3000, so the acceptance stems from the
  // exception. The next two lines change the port and then the pool, and either change is enough
  // to lose it.
  EXPECT_EQ(check(settings, R"({"type":2,"port":2929})", "qz.local.authentication"), "ok");
  EXPECT_NE(check(settings, R"({"type":2,"port":2930})", "qz.local.authentication"), "ok");
  EXPECT_NE(check(settings, R"({"type":2,"port":2929})"), "ok");
}

}  // namespace
}  // namespace QZ::Testing
