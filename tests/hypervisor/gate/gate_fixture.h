#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <string>

#include <qz/node/nodes_launcher.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/cas_server.h"
#include "support/event_recorder.h"
#include "support/hypervisor_process.h"
#include "support/recording_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Testing {

/// A hypervisor that authenticates at a stand-in, with a launched pool "echo" of at most one node.
class GateFixture : public testing::Test {
 protected:
  static constexpr char kService[] = "https://app/?a=b";

  JSON::JOStream InProcess() const { return JSON::JOStream().Add("keywardURL", cas.Url()); }
  JSON::JOStream ThroughNode() const { return InProcess().Add("useSubProcess", true); }
  JSON::JOStream ThroughRegistry() const { return JSON::JOStream().Add("registryURL", cas.Url()); }

  void Start(const JSON::JOStream& authentication,
             const std::function<void(HypervisorSettingsImpl&)>& adjust = {}) {
    hypervisor.emplace(
        members("{" + provisioningOf({echoPool(R"("maxNumberOfNodesForThisHypervisor":1)")}) + "}")
            .Add("authentication", authentication)
            .ToString(),
        adjust);
  }

  static JSON::JOStream Proof(const std::string& ticket) {
    return JSON::JOStream()
        .Add("_", "proxyValidate")
        .Add("serviceURL", kService)
        .Add("serviceTicket", ticket);
  }
  JSON::JOStream ProofFor(const std::string& user) { return Proof(cas.IssueServiceTicket(user, kService)); }

  void LogIn(RawPeer& peer, const std::string& user = "ann") {
    peer.Send(ProofFor(user));
    // The answer to this comes from behind the gate, so the login is complete on return.
    peer.Sync();
  }

  /// Like `RawPeer::Sync`, for a peer that the gate holds: it is never kept waiting with what is no JSON.
  static void SyncWithGate(RawPeer& peer) { peer.Request("no JSON"); }

  // Counts requests on arrival, even while replies are on hold. Earlier logins count too: after
  // one insider, the next validation is number 2.
  [[nodiscard]] bool WaitForValidations(size_t count) {
    return waitUntil([&] { return cas.Http().Requests("/proxyValidate").size() >= count; });
  }

  const Journal& Errors() const { return hypervisor->Errors(); }

  EventRecorder events;
  CasServer cas;
  // Declared last and therefore destroyed first, while the CAS server and the recorder still
  // exist.
  std::optional<TestHypervisor> hypervisor;
};

}  // namespace QZ::Testing
