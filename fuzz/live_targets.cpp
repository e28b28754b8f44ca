// Running parts of the system, spoken to over real connections. Each input gets fresh ones, so that it shows
// its fault alone.

#include <deque>
#include <optional>

#include <qz/node/nodes_launcher.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "script.h"
#include "store/store_fixtures.h"
#include "support/recording_node.h"
#include "support/scripted_hypervisor.h"
#include "support/test_hypervisor.h"
#include "targets.h"

namespace QZ::Fuzz {
namespace {

using namespace Testing;

constexpr std::string_view kRevision = R"({"_":"revision"})";

/// The steps arrive in their order, although they take several connections: a sender speaks only once the
/// hypervisor has handled all that the one before said. A connection keeps its own order.
void play(std::string_view script, std::deque<RawPeer>& senders) {
  std::optional<size_t> last;
  for (const Step& step : parseScript(script, senders.size())) {
    if (last && *last != step.sender) senders[*last].Request(kRevision);
    senders[step.sender].Send(step.text, step.type);
    last = step.sender;
  }
  if (last) senders[*last].Request(kRevision);
}

/// Senders 0 and 1 are nodes of the pools "a" and "b"; 2 and 3 have said nothing yet.
void playToHypervisor(std::string_view script, uint32_t port, RawPeer::Link link) {
  std::deque<RawPeer> senders;
  for (int count = 0; count < 4; ++count) senders.emplace_back(port, link);
  senders[0].Declare("a");
  senders[1].Declare("b");
  play(script, senders);
}

void superviseOften(HypervisorSettingsImpl& settings) { settings.loopPeriodInSeconds = 0.005; }

}  // namespace

void fuzzHypervisorAsStranger(std::string_view input) {
  TestHypervisor hypervisor("{}", superviseOften);
  RawPeer bystander = hypervisor.Connect();
  bystander.Declare("bystander");
  playToHypervisor(input, hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  require(!bystander.Request(kRevision).empty(), "a stranger cannot stop the hypervisor or cut off a node");
  require(!hypervisor.NodesOf("bystander").empty(), "a stranger cannot remove a node");
}

/// Such a peer may stop the hypervisor.
void fuzzHypervisorAsPeer(std::string_view input) {
  TestHypervisor hypervisor("{}", superviseOften);
  RawPeer tool = hypervisor.Connect();
  playToHypervisor(input, hypervisor.Port(), RawPeer::Link::kSocket);
  tool.Request(R"({"_":"graph"})");
}

/// Sender 0 is the node's hypervisor; 1 and 2 have found its WebSocket port.
void fuzzNode(std::string_view input) {
  ScriptedHypervisor hypervisor;
  NodesLauncher launcher(hypervisor.SocketContext());
  auto& node = *new RecordingNode("a", NodeSettings().SetOnlyLocal());
  launcher.Launch(node.Echo());
  const Client link = hypervisor.Admit(1);
  const JSON::JIStream endpoint(
      members("{" + hypervisor.AskToListen(link, ConnectionType::kWebSocket) + "}"));
  std::deque<RawPeer> strangers;
  for (int count = 0; count < 2; ++count)
    strangers.emplace_back(endpoint.ReadUint32("port"), RawPeer::Link::kWebSocket);

  const auto hasStopped = [&] { return node.events.Count("OnHypervisorDisconnect") > 0; };
  // Returns once the node has handled all that the sender said.
  const auto hearOut = [&](size_t sender) {
    if (sender > 0) {
      strangers[sender - 1].Request("echo");
      return;
    }
    const size_t pongs = hypervisor.Log().Count(R"({"_":"pong"})");
    hypervisor.Send(link, R"({"_":"ping"})");
    require(waitForRing([&] { return hypervisor.Log().Count(R"({"_":"pong"})") > pongs || hasStopped(); }),
            "a node answers until it stops");
  };
  // As for the hypervisor, a sender speaks once the one before has been heard out.
  std::optional<size_t> last;
  for (const Step& step : parseScript(input, 1 + strangers.size())) {
    if (last && *last != step.sender) hearOut(*last);
    if (step.sender > 0) {
      strangers[step.sender - 1].Send(step.text, step.type);
    } else {
      hypervisor.Send(link, std::string(step.text), step.type);
    }
    last = step.sender;
  }
  if (last) hearOut(*last);
}

/// Each message follows a byte that gives its size.
void fuzzStoreMessages(std::string_view input) {
  TestHypervisor hypervisor;
  Store client(hypervisor.GetContext(), "s");
  client.Put(1, bytes("there before"));
  RawStoreNode peer(hypervisor.GetContext());
  while (!input.empty()) {
    const std::string_view message = input.substr(1, static_cast<uint8_t>(input[0]));
    input.remove_prefix(1 + message.size());
    const auto opcode = message.empty() ? StoreOpcode::kPing : static_cast<StoreOpcode>(message[0]);
    if (opcode != StoreOpcode::kSave && opcode != StoreOpcode::kLoad) peer.Send(message);
  }
  // Most requests may be held for a master that never comes, but not this one.
  peer.Ask(wire(static_cast<U8>(StoreOpcode::kGoodbye)));
}

}  // namespace QZ::Fuzz
