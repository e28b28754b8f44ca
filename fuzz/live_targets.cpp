// Running parts of the system, spoken to over real connections. Each input gets fresh ones, so that it shows
// its fault alone.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "script.h"
#include "store/store_fixtures.h"
#include "support/environment.h"
#include "support/recording_node.h"
#include "support/scripted_hypervisor.h"
#include "support/test_hypervisor.h"
#include "targets.h"

namespace QZ::Fuzz {
namespace {

using namespace Testing;

constexpr std::string_view kRevision = R"({"_":"revision"})";
constexpr char kOfferCompression[] = "Sec-WebSocket-Extensions: permessage-deflate\r\n";

/// The connections of a script's senders to one port. The last one offers compression on a WebSocket, so
/// that compressed frames come both agreed and not.
class Senders {
 public:
  Senders(uint32_t port, RawPeer::Link link, size_t count) : port_(port), link_(link), peers_(count) {
    for (size_t index = 0; index < count; ++index) peers_[index] = Connect(index);
  }

  size_t Size() const { return peers_.size(); }
  RawPeer& operator[](size_t index) { return *peers_[index]; }

  /// Says the step's message, on a new connection if the step says so. A sender that cannot come back,
  /// because the port has closed, stays silent.
  void Say(size_t index, const Step& step) {
    if (step.raw) return SayRaw(index, step.text);
    if (step.reconnects) {
      peers_[index].reset();
      try {
        peers_[index] = Connect(index);
      } catch (const std::runtime_error&) {
        return;
      }
    }
    if (!peers_[index]) return;
    step.compressed ? peers_[index]->SendCompressed(step.text, step.type)
                    : peers_[index]->Send(step.text, step.type);
  }
  /// Bytes that may break the framing, on a connection of their own, whose end nobody waits for.
  void SayRaw(size_t index, std::string_view bytes) const {
    try {
      Connect(index)->SendRaw(bytes);
    } catch (const std::runtime_error&) {
    }
  }
  /// Returns once the other side has handled all that the sender said, or at once for a silent one.
  void HearOut(size_t index, std::string_view request) {
    if (peers_[index]) peers_[index]->Request(request);
  }

 private:
  std::unique_ptr<RawPeer> Connect(size_t index) const {
    const bool offers = link_ == RawPeer::Link::kWebSocket && index + 1 == peers_.size();
    return std::make_unique<RawPeer>(port_, link_, offers ? kOfferCompression : "");
  }

  const uint32_t port_;
  const RawPeer::Link link_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

/// The steps arrive in their order, although they take several connections: a sender speaks only once the
/// hypervisor has handled all that the one before said. A connection keeps its own order. A sender that
/// leaves has been heard out first.
void play(const std::vector<Step>& steps, Senders& senders) {
  std::optional<size_t> last;
  for (const Step& step : steps) {
    if (last && (*last != step.sender || step.reconnects)) senders.HearOut(*last, kRevision);
    senders.Say(step.sender, step);
    last = step.sender;
  }
  if (last) senders.HearOut(*last, kRevision);
}

/// Senders 0 and 1 are nodes of the pools "a" and "b"; 2 and 3 have said nothing yet.
void playToHypervisor(const std::vector<Step>& steps, uint32_t port, RawPeer::Link link) {
  Senders senders(port, link, 4);
  senders[0].Declare("a");
  senders[1].Declare("b");
  play(steps, senders);
}

void superviseOften(HypervisorSettingsImpl& settings) { settings.loopPeriodInSeconds = 0.005; }

JSON::JIStream parsed(std::string_view text) {
  JSON::JIStream json;
  json.ParseView(text);
  return json;
}

/// What the steps had "publishError" say.
std::set<std::string> reportedErrors(const std::vector<Step>& steps) {
  std::set<std::string> reported;
  for (const Step& step : steps) {
    const JSON::JIStream message = parsed(step.text);
    if (message.ReadStringView("_") == "publishError") reported.insert(message.ReadStdString("message"));
  }
  reported.erase("");
  return reported;
}

bool isControl(char byte) { return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f; }

/// An error that starts a new line or moves the cursor, or one that a peer wrote, could pass for one of the
/// system's own.
void requireOwnErrors(const Journal& errors, const std::set<std::string>& reported = {}) {
  for (const std::string& error : errors.Lines()) {
    require(std::ranges::none_of(error, isControl), "no peer's text starts a line of an error");
    require(!reported.contains(error), "a stranger's error is never published as the system's own");
  }
}

/// The sum of one counter over the tenants of an answer to "usage?".
uint64_t countOf(const JSON::JIStream& answer, std::string_view pool, std::string_view counter) {
  uint64_t count = 0;
  const JSON::JIStream tenants = answer.ReadObject("currentUsage");
  for (const JSON::JIStream::Member& tenant : tenants.GetMembers()) {
    count += parsed(tenant.value).ReadObject(pool).ReadUint32(counter);
  }
  return count;
}

}  // namespace

/// The bystander is a node of the socket port, which trusts its peers; the strangers come through the
/// WebSocket port.
void fuzzHypervisorAsStranger(std::string_view input) {
  TestHypervisor hypervisor("{}", [](HypervisorSettingsImpl& settings) {
    superviseOften(settings);
    settings.usage.Enable("bystander");
  });
  RawPeer bystander = hypervisor.Connect();
  bystander.Declare("bystander");
  bystander.Send(R"({"_":"usage!","pool":"bystander","usage":"pages","increment":1})");
  bystander.Sync();
  const std::vector<Step> steps = parseScript(input, 4);
  const uint32_t port = hypervisor.WebSocketPort();
  playToHypervisor(steps, port, RawPeer::Link::kWebSocket);

  require(!bystander.Request(kRevision).empty(), "a stranger cannot stop the hypervisor or cut off a node");
  require(!RawPeer(port, RawPeer::Link::kWebSocket).Request(kRevision).empty(),
          "a stranger cannot close the WebSocket port");
  require(!hypervisor.NodesOf("bystander").empty(), "a stranger cannot remove a node");
  require(countOf(bystander.Ask(R"({"_":"usage?","mode":2})"), "bystander", "pages") > 0,
          "a stranger cannot reset the usage figures");
  requireOwnErrors(hypervisor.Errors(), reportedErrors(steps));
}

/// Such a peer may stop the hypervisor.
void fuzzHypervisorAsPeer(std::string_view input) {
  TestHypervisor hypervisor("{}", superviseOften);
  RawPeer tool = hypervisor.Connect();
  playToHypervisor(parseScript(input, 4), hypervisor.Port(), RawPeer::Link::kSocket);
  tool.Request(R"({"_":"graph"})");
}

namespace {

// The client numbers that the node's hypervisor gives out.
constexpr int kNode = 1;
constexpr int kClient = 2;
constexpr int kWorker = 3;

/// Long enough for any honest answer, short enough that an input that withholds one fails in time.
constexpr int kAnswerPatience = 10'000;
constexpr char kToWorker[] = "to the worker";

std::string clientId(int number) { return R"("hypervisorId":0,"id":)" + std::to_string(number); }

/// The messages in which a node tells its hypervisor about a peer.
bool isReportOnPeer(const JSON::JIStream& message) {
  constexpr std::array kReports{"clientRejected", "webAdded", "webRemoved", "connectionRemoved", "closeId"};
  return std::ranges::find(kReports, message.ReadStringView("_")) != kReports.end();
}

/// The names of what a node told its hypervisor about the peer with that number.
std::vector<std::string> reportsOn(const Journal& log, int number) {
  std::vector<std::string> reports;
  for (const std::string& text : log.Lines()) {
    const JSON::JIStream message = parsed(text);
    if (isReportOnPeer(message) && message.Exist("id") && message.ReadInt32("hypervisorId") == 0 &&
        message.ReadInt32("id") == number)
      reports.push_back(message.ReadStdString("_"));
  }
  return reports;
}

/// What a hypervisor may say to end the node or a connection of it, to point its selections elsewhere, or to
/// have it report on a peer. After that the honest peers are not watched.
bool mayConcernPeers(const Step& step) {
  constexpr std::array kOrders{"stop",
                               "close",
                               "callOnHypervisorStopping",
                               "unusedTimeout",
                               "setId",
                               "listen?",
                               "id?",
                               "id!",
                               "connect!",
                               "setPool",
                               "closeId",
                               "clientRemoved",
                               "clientRejected",
                               "selectTimeout"};
  return step.type == HeaderType::kHypervisorStop ||
         std::ranges::find(kOrders, parsed(step.text).ReadStringView("_")) != kOrders.end();
}

/// Plays the hypervisor's part in a selection by `requester`: orders it to connect to `endpoint` and names
/// the selected node, with the members that a real hypervisor gives.
void arrangeSelection(ScriptedHypervisor& hypervisor, const Client& link, int requesterId,
                      const Node& requester, int selectedId, const Node& selected, std::string_view pool,
                      const std::string& endpoint) {
  // The requester may also be selecting in other pools, such as that of the monitor that its hypervisor
  // may have told it to report to.
  ScriptedHypervisor::Received request = hypervisor.Take("id?");
  while (!(request.sender == link) || request.message.ReadStdString("pool") != pool)
    request = hypervisor.Take("id?");
  const std::string uniqueName = requester.GetUid().GetStringView().ToString() + '/' +
                                 std::to_string(request.message.ReadInt32("uniqueId")) + '/' +
                                 selected.GetUid().GetStringView().ToString();
  hypervisor.Send(link, R"({"_":"connect!",)" + clientId(selectedId) + R"(,"pool":")" +
                            request.message.ReadStdString("pool") + R"(","name":{)" + clientId(requesterId) +
                            R"(},"uniqueName":")" + uniqueName + R"(",)" + endpoint + "}");
  hypervisor.Send(link, JSON::JOStream(request.message)
                            .Add("_", "id!")
                            .Add("hypervisorId", 0)
                            .Add("id", selectedId)
                            .Add("uniqueName", uniqueName)
                            .ToString());
}

/// The messages that reached a node's handlers.
std::vector<std::string> received(const RecordingNode& node) {
  std::vector<std::string> lines = node.events.Lines();
  std::erase_if(lines, [](const std::string& line) {
    return !line.starts_with("OnText ") && !line.starts_with("OnBinary ");
  });
  return lines;
}

}  // namespace

/// Sender 0 is the node's hypervisor, which neither leaves nor compresses; 1 and 2 have found the node's
/// WebSocket port. An honest client has selected the node before they speak, and the node selects an honest
/// worker after them: both must be served as if the strangers had never come.
void fuzzNode(std::string_view input) {
  // A node relays a peer's close requests to its hypervisor only under this switch, which is read once.
  static const ScopedEnv relayCloseRequests("QZC_REDIRECT_CLOSEID", "1");
  ScriptedHypervisor hypervisor;
  const Context context = hypervisor.SocketContext();
  const Journal errors = recordErrors(context);
  std::atomic<bool> watching = false;
  std::atomic<bool> interrupted = false;
  NodesLauncher launcher(context);

  auto& node = *new RecordingNode("a", NodeSettings().SetOnlyLocal());
  node.onMessage = [&](const Message& message, Channel& channel) {
    if (message.ToString() == kToWorker) return;  // The worker's answer.
    if (watching) interrupted = interrupted || channel.IsInterrupted();
    channel.AnswerBinary(message);
  };
  launcher.Launch(node);
  const Client link = hypervisor.Admit(kNode);
  const std::string endpoint =
      hypervisor.AskToListen(link, ConnectionType::kWebSocket, "," + clientId(kClient));

  auto& client = *new RecordingNode("c", NodeSettings().SetOnlyLocal());
  launcher.Launch(client);
  const Client clientLink = hypervisor.Admit(kClient);
  NodePool nodes;
  NodeId selectedNode;
  client.Connect("a", nodes);
  nodes.Select(selectedNode);
  arrangeSelection(hypervisor, clientLink, kClient, client, kNode, node, "a", endpoint);
  require(client.SendTextAndWaitWithTimeout(selectedNode, Message("before"), kAnswerPatience) == kOk,
          "an honest client reaches the node");

  Senders strangers(parsed("{" + endpoint + "}").ReadUint32("port"), RawPeer::Link::kWebSocket, 2);
  const auto hasStopped = [&] { return !node.events.Lines("OnHypervisorDisconnect").empty(); };
  // Returns once the node has handled all that the sender said.
  const auto hearOut = [&](size_t sender) {
    if (sender > 0) {
      strangers.HearOut(sender - 1, "echo");
      return;
    }
    const size_t pongs = hypervisor.Log().Count(R"({"_":"pong"})");
    hypervisor.Send(link, R"({"_":"ping"})");
    require(waitForRing([&] { return hypervisor.Log().Count(R"({"_":"pong"})") > pongs || hasStopped(); }),
            "a node answers until it stops");
  };
  // As for the hypervisor, a sender speaks once the one before has been heard out.
  const std::vector<Step> steps = parseScript(input, 1 + strangers.Size());
  std::optional<size_t> last;
  bool ordered = false;
  for (const Step& step : steps) {
    if (last && (*last != step.sender || step.reconnects)) hearOut(*last);
    if (step.sender > 0) {
      strangers.Say(step.sender - 1, step);
    } else {
      hypervisor.Send(link, std::string(step.text), step.type);
      ordered = ordered || mayConcernPeers(step);
    }
    last = step.sender;
  }
  if (last) hearOut(*last);
  requireOwnErrors(errors);
  if (ordered) return;
  require(!hasStopped(), "a stranger cannot stop a node");
  hearOut(0);  // What the node reported meanwhile has arrived.
  const std::vector<std::string> reportsOnWorker = reportsOn(hypervisor.Log(), kWorker);

  watching = true;
  require(client.SendTextAndWaitWithTimeout(selectedNode, Message("after"), kAnswerPatience) == kOk &&
              !interrupted,
          "a stranger cannot interrupt or end an honest client's requests");
  require(received(client) == std::vector<std::string>{"OnText before", "OnText after"},
          "an honest client gets its own answers and nothing else");

  auto& worker = *new RecordingNode("w", NodeSettings().SetOnlyLocal());
  launcher.Launch(worker.Echo());
  const Client workerLink = hypervisor.Admit(kWorker);
  NodePool workers;
  NodeId selectedWorker;
  node.Connect("w", workers);
  workers.Select(selectedWorker);
  arrangeSelection(hypervisor, link, kNode, node, kWorker, worker, "w",
                   hypervisor.AskToListen(workerLink, ConnectionType::kSocket));
  require(node.SendTextAndWaitWithTimeout(selectedWorker, Message(kToWorker), kAnswerPatience) == kOk &&
              received(worker) == std::vector<std::string>{std::string("OnText ") + kToWorker},
          "a stranger cannot take the place of the worker that a node selects");

  hearOut(0);
  // A stranger may take a number that no connection holds, and is then reported under it; the numbers of
  // the honest peers are theirs once they hold them. The client offered to do without the hypervisor, which
  // is all that the hypervisor may hear of it.
  require(reportsOn(hypervisor.Log(), kClient) == std::vector<std::string>{"webAdded"} &&
              reportsOn(hypervisor.Log(), kWorker) == reportsOnWorker,
          "a node tells its hypervisor about a peer only what that peer did");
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
