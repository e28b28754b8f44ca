// Strangers on a worker's WebSocket port that claim the number, the name or the connection of another peer.

#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include <qz/auth/granting.h>
#include <qz/engine/results.h>
#include <qz/node/multiplexer.h>
#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>

#include "claimant.h"
#include "footprint.h"
#include "node/node_impl.h"
#include "node/node_parts.h"
#include "serving_role.h"
#include "support/cas_server.h"
#include "support/grid.h"
#include "support/raw_peer.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using testing::IsEmpty;

constexpr std::string_view kNameQuestion = "name?";
constexpr std::string_view kSelectOrder = "select ";
/// What a relay answers when the node that it asked does not.
constexpr std::string_view kNoAnswer = "no answer";
constexpr char kService[] = "https://app/?a=b";

/// Hands the answer of one request to the channel of another.
class Relay final : public Results {
 public:
  Relay(Node& node, Channel channel) : Results(node), channel_(std::move(channel)) {}
  ~Relay() override {
    if (!answered_) channel_.AnswerText(kNoAnswer);
  }

  ResultCode OnText(const StringView& answer, Channel&) override {
    answered_ = true;
    return channel_.AnswerText(answer);
  }

 private:
  const Channel channel_;
  std::atomic<bool> answered_ = false;
};

/// Tells its name, and on "select <pool>" the name of the node of that pool that it is given.
class RelayNode final : public Node {
 public:
  RelayNode(StringView pool, std::string name) : Node(pool), name_(std::move(name)) {}

  std::atomic<bool> connected = false;

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    const std::string request = text.ToString();
    if (request == kNameQuestion) return channel.AnswerText(name_);
    if (!request.starts_with(kSelectOrder)) return kOk;
    NodePool pool;
    NodeId selected;
    if (failed(Connect(request.substr(kSelectOrder.size()), pool)) || failed(pool.Select(selected)))
      return channel.AnswerText(kNoAnswer);
    return Multiplexer(new Relay(*this, channel)).SendText(selected, kNameQuestion);
  }
  void OnHypervisorConnect() override { connected = true; }

  const std::string name_;
};

QZ_ROLE(RelayWorker) {
  return serveWhenConnected(new RelayNode(arguments[0], arguments[0] + ' ' + std::to_string(getpid())));
}

/// The node of a web page: it asks, and keeps the answer.
class Visitor final : public Node {
 public:
  Visitor(StringView pool, const NodeSettings& settings) : Node(pool, settings) {}

  std::atomic<bool> connected = false;

  NodeId Select(StringView pool) {
    NodePool handle;
    NodeId id;
    if (failed(Connect(pool, handle)) || failed(handle.Select(id))) throw std::runtime_error("cannot select");
    return id;
  }
  /// Empty when the peer does not answer.
  std::string Ask(const NodeId& peer, std::string_view question) {
    SendTextAndWaitWithTimeout(peer, question,
                               static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    const std::lock_guard lock(mutex_);
    return std::exchange(answer_, {});
  }
  std::int32_t OwnNumber() const {
    return clientIdNumber(NodeImpl::Of(*this).GetParts().link.GetOwnClientId());
  }

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel&) override {
    const std::lock_guard lock(mutex_);
    answer_ = text.ToString();
    return kOk;
  }
  void OnHypervisorConnect() override { connected = true; }

  std::mutex mutex_;
  std::string answer_;
};

struct Setup {
  /// The hypervisor's settings and switches; the worker and the node that it serves share the switches.
  HypervisorOptions hypervisor;
  Context::GrantingCallback granting{};
  NodeSettings client{};
};

/// A hypervisor with a WebSocket port; a worker of pool "w", which listens on WebSocket once a web page has
/// selected it; a node of pool "v", which the worker selects on demand; and the web page, which has selected
/// the worker.
class Deployment {
 public:
  explicit Deployment(Setup setup = {})
      : hypervisor_(withWebSocket(setup.hypervisor)),
        worker_(role("RelayWorker", {"w"}), variablesOf(setup.hypervisor)),
        service_(namedWorker("v", "v"), variablesOf(setup.hypervisor)) {
    if (!worker_.WaitForOutput("ready") || !service_.WaitForOutput("ready"))
      throw std::runtime_error("the workers did not start");
    web_.emplace(Context(hypervisor_.WebSocketAddress(), false, std::move(setup.granting)));
    client = new Visitor("page", setup.client);
    if (!web_->Launch(*client) || !waitUntil([&] { return client->connected.load(); }))
      throw std::runtime_error("the web page did not connect");
    selected = client->Select("w");
    workerName = client->Ask(selected, kNameQuestion);
    if (workerName != "w " + std::to_string(worker_.Pid())) throw std::runtime_error("no worker answered");
  }

  int WorkerPid() const { return worker_.Pid(); }
  std::string ServiceName() const { return "v " + std::to_string(service_.Pid()); }
  JSON::JIStream Vertex(const std::string& pool) { return hypervisor_.NodesOf(pool).at(0); }
  int WorkerPort() { return Vertex("w").ReadInt32("websocket"); }
  HypervisorProcess& Hypervisor() { return hypervisor_; }

  Visitor* client = nullptr;
  NodeId selected;
  std::string workerName;

 private:
  static HypervisorOptions withWebSocket(HypervisorOptions options) {
    options.webSocket = true;
    return options;
  }
  Variables variablesOf(const HypervisorOptions& options) const {
    Variables variables = hypervisor_.ClientVariables();
    variables.insert(options.variables.begin(), options.variables.end());
    return variables;
  }

  HypervisorProcess hypervisor_;
  ChildProcess worker_;
  ChildProcess service_;
  std::optional<NodesLauncher> web_;
};

JSON::JOStream claimOf(std::int32_t number, std::uint32_t hypervisor = 0) {
  return JSON::JOStream().Add("pool", "stranger").Add("hypervisorId", hypervisor).Add("id", number);
}

std::vector<std::string> payloadsOf(const std::vector<Claimant::Incoming>& messages) {
  std::vector<std::string> payloads;
  for (const Claimant::Incoming& message : messages) payloads.push_back(message.payload);
  return payloads;
}

TEST(PeerIdentity, AStrangerThatClaimsTheNodeThatAWorkerSelectsGetsNothingOfIt) {
  Deployment site;
  Claimant stranger(site.WorkerPort());
  stranger.Claim(claimOf(site.Vertex("v").ReadInt32("id")));
  ASSERT_EQ(stranger.Ask(kNameQuestion), site.workerName);

  auto relayed = std::async(std::launch::async, [&] { return site.client->Ask(site.selected, "select v"); });
  stranger.AnswerUntil([&] { return relayed.wait_for(0s) == std::future_status::ready; }, "forged");
  EXPECT_EQ(relayed.get(), site.ServiceName());
  EXPECT_THAT(payloadsOf(stranger.Unasked()), IsEmpty());
}

TEST(PeerIdentity, AStrangerThatClaimsTheNodeThatAWorkerSelectsAndLeavesClosesNothing) {
  Deployment site;
  {
    Claimant stranger(site.WorkerPort());
    stranger.Claim(claimOf(site.Vertex("v").ReadInt32("id")));
    ASSERT_EQ(stranger.Ask(kNameQuestion), site.workerName);
  }
  for (int selection = 0; selection < 2; ++selection)
    EXPECT_EQ(site.client->Ask(site.selected, "select v"), site.ServiceName()) << selection;
}

/// The hypervisor has handled what the worker reported until now, and told the page what it decided.
void awaitVerdicts(Deployment& site) {
  ASSERT_EQ(site.client->Ask(site.selected, "select v"), site.ServiceName());
  ASSERT_EQ(site.client->GetNbHypervisors(), 1);
}

void expectConnected(Deployment& site) {
  EXPECT_EQ(site.selected.GetStatus(), Status::kConnected);
  EXPECT_EQ(site.client->Ask(site.selected, kNameQuestion), site.workerName);
}

TEST(PeerIdentity, AStrangerThatClaimsTheNumberOfAWebPageHasNothingReportedAboutIt) {
  // The page drops its own link with the hypervisor, which then keeps it as the worker's client.
  Deployment site;
  Claimant stranger(site.WorkerPort());
  stranger.Claim(claimOf(site.client->OwnNumber()).Add("canDisconnect", true));
  stranger.Send(R"({"_":"closeId"})", HeaderType::kControl);
  ASSERT_EQ(stranger.Ask(kNameQuestion), site.workerName);
  stranger.Leave();

  EXPECT_EQ(site.client->Ask(site.selected, "select v"), site.ServiceName());
  expectConnected(site);
}

TEST(PeerIdentity, AStrangerWhomTheWorkerRejectsIsReportedAsNobody) {
  CasServer cas;
  Deployment site({.hypervisor = {.settings = R"("authentication":{"keywardURL":")" + cas.Url() + R"("})"},
                   .granting =
                       [&cas](const Granting&, ZRTUnicodeString& serviceUrl, ZRTUnicodeString& ticket) {
                         serviceUrl = ZRTUnicodeString(kService);
                         ticket = ZRTUnicodeString(cas.IssueServiceTicket("ann", kService));
                         return kOk;
                       },
                   .client = NodeSettings().SetCanDisconnectFromHypervisor(false)});
  const JSON::JOStream forged =
      members(R"({"_":"proxyValidate","serviceTicket":"ST-forged"})").Add("serviceURL", kService);
  for (const bool withTicket : {false, true}) {
    Claimant stranger(site.WorkerPort());
    JSON::JOStream claim = claimOf(site.client->OwnNumber());
    stranger.Claim(withTicket ? claim.Add("subMessage", forged) : claim);
    ASSERT_TRUE(stranger.WaitUntilClosed()) << withTicket;
  }
  awaitVerdicts(site);
  expectConnected(site);
}

TEST(PeerIdentity, AStrangerCannotHaveTheConnectionOfAnotherPeerClosed) {
  Deployment site({.hypervisor = {.variables = {{"QZC_REDIRECT_CLOSEID", "1"}}},
                   .client = NodeSettings().SetCanDisconnectFromHypervisor(false)});
  const JSON::JIStream worker = site.Vertex("w");
  const std::string pageLink =
      site.client->GetUid().GetStringView().ToString() + "/1/" + worker.ReadStdString("uuid");
  JSON::JOStream closeId;
  closeId.Add("_", "closeId").Add("pool", "w").Add("hypervisorId", 0).Add("id", worker.ReadInt32("id"));
  closeId.Add("uniqueName", pageLink);

  // One that never introduces itself, one that does so as itself, and one that claims to be the page's node.
  const std::vector<std::optional<JSON::JOStream>> introductions = {
      std::nullopt, claimOf(999'998), claimOf(999'999).Add("uniqueName", pageLink)};
  for (const std::optional<JSON::JOStream>& introduction : introductions) {
    Claimant stranger(site.WorkerPort());
    if (introduction) stranger.Claim(*introduction);
    stranger.Send(closeId.ToString(), HeaderType::kControl);
    ASSERT_EQ(stranger.Ask(kNameQuestion), site.workerName);
    awaitVerdicts(site);
    expectConnected(site);
  }

  // The page itself still gives the worker back.
  const auto holdsWorker = [&] {
    return std::ranges::any_of(site.Vertex("w").ReadObjects("clients"), [](const JSON::JIStream& client) {
      return client.ReadStringView("pool") == "page";
    });
  };
  EXPECT_TRUE(holdsWorker());
  EXPECT_EQ(site.selected.Close(), kOk);
  EXPECT_TRUE(waitUntil([&] { return !holdsWorker(); }));
}

TEST(PeerIdentity, StrangersThatClaimForeignNumbersAndLeaveLeaveNothingBehind) {
  constexpr std::size_t kNameLength = 100'000;
  constexpr int kWarmUp = 50;
  Deployment site;
  const int pid = site.WorkerPid();
  const int port = site.WorkerPort();
  // Each comes under a number and a pool of its own, whose name is long or longer than any node's; some go
  // before the worker has heard them out.
  const std::string longName(kNameLength, 'p');
  const auto visit = [&](int visitor) {
    Claimant stranger(port);
    const std::size_t length = visitor % 2 == 0 ? kNameLength : StrangerBounds::kPeerPoolNameBytes - 10;
    stranger.Claim(claimOf(visitor, 7).Add("pool", longName.substr(0, length) + std::to_string(visitor)));
    if (visitor % 3 != 0) stranger.Ask(kNameQuestion);
  };

  for (int visitor = 1; visitor <= kWarmUp; ++visitor) visit(visitor);
  ASSERT_EQ(site.client->Ask(site.selected, kNameQuestion), site.workerName);
  const std::size_t descriptors = countDescriptors(pid);
  const std::uint64_t memory = privateBytesOf(pid);

  const int cycles = static_cast<int>(faultTestCycles(300));
  for (int visitor = kWarmUp + 1; visitor <= kWarmUp + cycles; ++visitor) visit(visitor);
  expectGivenBack(pid, descriptors, memory, cycles, "cycles");
  expectConnected(site);
}

}  // namespace
}  // namespace QZ
