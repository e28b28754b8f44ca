/*
 * Keeps one client node for each scaling program that the settings describe, the normal one and
 * the from-0 one, and passes load reports, commands and answers between them and the grid. The
 * constructor adds the pools in which the programs are launched, Start creates the clients, and
 * Supervise then selects a missing program or feeds the normal one. A start or stop is carried out
 * on the hypervisor that has the program, and the others are told of it, so that all can keep the
 * same last command. The methods check for a null client, since either section may be absent.
 */
#include "hypervisor/monitoring/elastic_scaling.h"

#include <fmt/format.h>

#include <utility>

#include <qz/core/json/jistream.h>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/monitoring/scaling_client.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/command_line.h"
#include "system/process_registry.h"

namespace QZ {
namespace {

// From this version of the settings section on, the program belongs to the whole group and not to
// machine 0.
constexpr int kFirstPerGroupVersion = 4;
constexpr int kSelectTimeoutInSeconds = 60;
constexpr double kIdleTimeoutInSeconds = 1.0;

/// Where the normal program has its group: in the names of its pool and its client, and as its identifier.
constexpr std::string_view kFrom0 = "_from0";
constexpr std::string_view kRelayedCommand = "dispatch_elasticScalability";
constexpr std::string_view kRelayedAnswer = "dispatch_elasticScalability_answer";

constexpr std::string_view kStart = "-start";
constexpr std::string_view kStop = "-stop";
constexpr std::string_view kStatus = "-status";

// The suffix is the group's name for the normal program and "_from0" for the other, so their pools
// stay apart and the lookups below can rebuild the name.
std::string poolOf(std::string_view suffix) {
  return fmt::format("{}{}", kElasticScalabilityPoolPrefix, suffix);
}

// Describes a pool that holds at most one program and may be empty. With `byIdentifier` the
// command line has a placeholder for the identifier; otherwise it names machine 0 of the group, so
// the group "prod" gives "prod_VM0".
PoolSettings makeProgramPool(const HypervisorSettingsImpl& settings,
                             const ElasticScalabilitySettings& section, bool byIdentifier) {
  const std::string identifier = byIdentifier ? "<QZ_IDENTIFIER>" : quoteArgument(settings.group + "_VM0");
  const AutoScalingStrategy& strategy = settings.provisioningStrategy;

  PoolSettings pool;
  pool.launcher = ExecuteAutoScalingOptions(
      fmt::format("{} {} {} {} {}", kScalingProgram, identifier, settings.parentPid, section.BuildArguments(),
                  quoteArgument(settings.GetSettingsFilePath())),
      ExecutePolicy{LaunchFlag::kElasticScalability});
  // The criterion has to agree with the way selectProgram asks: by identifier for a program shared
  // by the group, by connection for one that belongs to this machine.
  pool.criterion = byIdentifier ? AutoScalingCriterion::ByIdentifier(kIdleTimeoutInSeconds, strategy, 0)
                                : AutoScalingCriterion::ByConnection(1, kIdleTimeoutInSeconds, strategy, 0);
  pool.minNumberOfNodes = 0;
  pool.maxNumberOfNodes = 1;
  pool.ignoreOverload = true;
  pool.internal = true;
  pool.noWebSocket = true;
  pool.noProcessCreationForWebSocket = true;
  return pool;
}

// A shared program is asked for by an identifier equal to the pool's suffix, which is also what
// FindProgram and FindFrom0Program search for. Any other is selected on this hypervisor only.
void selectProgram(ProgramClient& client, std::string_view suffix, bool byIdentifier) {
  Criterion criterion = byIdentifier ? Criterion::Identifier(suffix) : Criterion::OnlyMyHypervisor();
  client.SelectProgramNode(poolOf(suffix), criterion.WithTimeout(kSelectTimeoutInSeconds));
}

ProgramPlace placeOf(const GraphNode* program) {
  if (!program) return ProgramPlace::kNowhere;
  return program->IsDistant() ? ProgramPlace::kDistant : ProgramPlace::kHere;
}

bool isStartOrStop(std::string_view action) { return action == kStart || action == kStop; }

JSON::JOStream makeConfirmation(std::string_view action) {
  return JSON::JOStream().Add("status", action == kStop ? "stopped" : "running");
}

/// Carries out "-start" or "-stop" where the program is, and gives the answer. A start needs nothing more:
/// the supervision pass selects a program that is missing.
JSON::JOStream startOrStop(ProgramClient& client, std::string_view action) {
  JSON::JOStream answer = makeConfirmation(action);
  if (action != kStop) return answer;
  // The status is "stopped" even when no program was connected; the added text tells the two cases
  // apart.
  if (!client.IsConnected()) answer.Add("message", "Can't stop. ElasticScalability is not running");
  client.CloseProgramNode();
  return answer;
}

void answerNotDefined(const IncomingMessage& message, std::string_view section) {
  message.Answer(JSON::JOStream()
                     .Add("status", "error")
                     .Add("message", fmt::format("{} is not defined into Hypervisor settings", section)));
}

}  // namespace

// Works on the settings themselves, so a pool already there under the same name is replaced. The
// from-0 program is always selected by identifier, while the normal one depends on the kind of
// deployment.
ElasticScaling::ElasticScaling(const Needs& needs) : parts_(needs), upgrade_(needs.core, needs.grid) {
  HypervisorSettingsImpl& settings = parts_.core.settings;
  if (settings.HasElasticScalability()) {
    settings.pools[poolOf(settings.group)] =
        makeProgramPool(settings, settings.elasticScalability, IsElasticScalabilityPerGroup());
  }
  if (settings.HasElasticScalabilityFrom0()) {
    settings.pools[poolOf(kFrom0)] = makeProgramPool(settings, settings.elasticScalabilityFrom0, true);
  }
}

// Defined here because the header only declares the client type, and unique_ptr needs it complete
// to delete it. Members go in reverse order, so `upgrade_`, which was given a pointer to the
// from-0 client, is destroyed before that client.
ElasticScaling::~ElasticScaling() = default;

void ElasticScaling::AddRoutes(MessageRouter& router) {
  using Handler = void (ElasticScaling::*)(const IncomingMessage&);
  for (const auto& [name, handler] :
       {std::pair<std::string_view, Handler>{"elasticScalability", &ElasticScaling::HandleCommand},
        {"elasticScalabilityFrom0", &ElasticScaling::HandleFrom0Command}}) {
    // Each command gets two routes. The peer route is narrower and wins for connections that are
    // not WebSockets, so only WebSocket senders come to the second one, with its check of their
    // rights.
    router.Add(Senders::kPeer, name, this, handler);
    router.Add(Senders::kAnyone, name, [this, &router, handler](const IncomingMessage& message) {
      if (MayCommandFromWebSocket(message, router)) (this->*handler)(message);
    });
  }
  router.Add(Senders::kPeer, kRelayedCommand, this, &ElasticScaling::HandleRelayedCommand);
  router.Add(Senders::kPeer, kRelayedAnswer, this, &ElasticScaling::HandleRelayedAnswer);
  router.Add(Senders::kPeer, "requestScaleFrom0", [this](const IncomingMessage& message) {
    RequestScaleFrom0(message.json.ReadStringView("pool"));
  });
  upgrade_.AddRoutes(router);
}

// The programs' lives.

void ElasticScaling::Start() {
  HypervisorCore& core = parts_.core;
  const auto startClient = [&](std::string_view suffix) {
    auto client = std::make_unique<ClientToElasticScalabilityNode>(
        fmt::format("qz.clientelasticscalability{}", suffix), core.engine);
    client->Start(core.context);
    return client;
  };
  if (core.settings.HasElasticScalability()) client_ = startClient("");
  if (core.settings.HasElasticScalabilityFrom0()) from0Client_ = startClient(kFrom0);
  // Must come after the from-0 client is created; the pointer is null when the settings have no
  // from-0 section.
  upgrade_.Init(from0Client_.get());
}

// The interval of the load reports also paces the selection of a missing program. The from-0
// program gets no regular report: it is only kept present here, and hears of a group when
// RequestScaleFrom0 names one.
void ElasticScaling::Supervise(double now) {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  if (client_ && client_->IsLoadReportDue(now, settings.elasticScalability.updateInSeconds))
    SuperviseProgram();
  if (from0Client_ && from0Client_->IsLoadReportDue(now, settings.elasticScalabilityFrom0.updateInSeconds) &&
      from0Client_->IsDisconnected() && !FindFrom0Program()) {
    selectProgram(*from0Client_, kFrom0, /*byIdentifier=*/true);
  }
}

// Goes one step for each due report: a disconnected client may select a program, one that is
// neither connected nor disconnected is left to finish, and a connected one gets the load.
void ElasticScaling::SuperviseProgram() {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  const bool perGroup = IsElasticScalabilityPerGroup();
  const ProgramPlace place = placeOf(FindProgram());
  if (client_->IsDisconnected()) {
    // A shared program is started only when the graph shows none on any hypervisor, which avoids a
    // second one. Among numbered machines only number 0 starts it, so machine 1 never does.
    const bool oursToStart = perGroup ? place == ProgramPlace::kNowhere : settings.vmInstanceNumber == 0;
    if (oursToStart) selectProgram(*client_, settings.group, perGroup);
    return;
  }
  if (!client_->IsConnected()) return;
  // Only the hypervisor on which the program runs feeds it.
  if (perGroup && place == ProgramPlace::kDistant) return client_->CloseProgramNode();

  JSON::JOStream report = makeMessage("load!").Add("rollingUpgradeIsRunning", upgrade_.IsRunning());
  parts_.grid.WriteLoadReport(report, settings.vmInitialCount, perGroup);
  client_->SendToProgram(report);
}

// Any one of the three conditions is enough. Version 3 on machine 0 of 2 gives false; version 4,
// machine number -1 or an initial count of 0 each give true.
bool ElasticScaling::IsElasticScalabilityPerGroup() const {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  return settings.elasticScalability.version >= kFirstPerGroupVersion || settings.vmInstanceNumber == -1 ||
         settings.vmInitialCount == 0;
}

// A shared program is found by pool and identifier, both made from the group's name. Otherwise the
// first node of the pool is taken, after the check for an empty list that front() needs.
const GraphNode* ElasticScaling::FindProgram() const {
  const std::string& group = parts_.core.settings.group;
  if (IsElasticScalabilityPerGroup()) return parts_.graph.FindNodeByPoolAndIdentifier(poolOf(group), group);
  const std::vector<GraphNode*> programs = parts_.graph.NodesOfPool(poolOf(group));
  return programs.empty() ? nullptr : programs.front();
}

const GraphNode* ElasticScaling::FindFrom0Program() const {
  return parts_.graph.FindNodeByPoolAndIdentifier(poolOf(kFrom0), kFrom0);
}

// What the other parts ask for.

void ElasticScaling::RequestScaleFrom0(std::string_view pool) {
  HypervisorGrid& grid = parts_.grid;
  const std::string group = parts_.core.settings.GetGroupOfPool(pool);
  // Nothing is asked for when the pool leads to no group, or when the group already has a
  // hypervisor and so is not at zero.
  if (!from0Client_ || group.empty() || grid.CountHypervisors(group) > 0) return;
  // The local client is tried first. Only when it can't deliver is the request passed to the
  // hypervisor on which the program runs.
  if (from0Client_->SendToProgram(makeMessage("load!").Add("group", group))) return;

  const GraphNode* program = FindFrom0Program();
  // A null program counts as nowhere, so past this line the pointer is valid.
  if (placeOf(program) != ProgramPlace::kDistant) return;
  JSON::JOStream origin;
  grid.WriteHypervisorInfo(program->GetId(), origin);
  // The upper part of the program's client identifier gives its hypervisor, whose address in turn
  // gives the node to send to. There the same request comes in through the "requestScaleFrom0"
  // route.
  parts_.core.Send(grid.FindNodeId(grid.AddressById(clientIdHypervisor(program->GetId()))),
                   makeMessage("requestScaleFrom0").Add("pool", pool).Add("origin", origin));
}

void ElasticScaling::SendStopAnswer(bool okToStop) {
  if (client_) client_->SendToProgram(makeMessage("stopAnswer").Add("okToStop", okToStop));
}

void ElasticScaling::RecordProgramError(const std::string& text) {
  if (client_) client_->PublishError(text);
}

void ElasticScaling::WriteStatus(JSON::JOStream& out) const {
  // Both write "scalabilityStatus". Only the normal program can be stopped, so it has the last word.
  if (from0Client_) from0Client_->WriteStatus("scalabilityFrom0", out);
  if (client_) client_->WriteStatus("scalability", out);
}

void ElasticScaling::WriteLastCommand(JSON::JOStream& out) const {
  if (client_) client_->WriteLastCommand(out);
}

bool ElasticScaling::MergeLastCommand(const JSON::JIStream& message) {
  return client_ && client_->MergeLastCommand(message);
}

// Commands.

/// Watching is not ordering: a WebSocket peer commands only as a monitoring user, and so only once it has
/// logged in. A user who is none is disconnected, as one who asks to watch is.
bool ElasticScaling::MayCommandFromWebSocket(const IncomingMessage& message, MessageRouter& router) {
  const Client& sender = message.sender;
  // Without authentication in the settings, every command from a WebSocket is rejected, whatever
  // the sender says of itself.
  if (!parts_.core.settings.HasAuthentication() || !sender.IsAuthenticated()) {
    router.Reject(message);
    return false;
  }
  return parts_.monitoring.CheckMonitoringAccess(sender);
}

int32_t ElasticScaling::CountGroup() const {
  return parts_.grid.CountHypervisors(parts_.core.settings.group);
}

void ElasticScaling::HandleCommand(const IncomingMessage& message) {
  const std::string_view action = message.json.ReadStringView("action");
  // A rolling upgrade is started through the grid, so it comes before the check for a local client
  // and works without one.
  if (action == "-rollingUpgrade")
    return upgrade_.StartInGrid(message.json.ReadStringView("newPodDefVersion"));
  if (!client_) return answerNotDefined(message, "ElasticScalability");

  const GraphNode* program = FindProgram();
  if (action == kStatus) return client_->AnswerStatus(message.channel, CountGroup(), placeOf(program));
  if (!isStartOrStop(action)) return;

  // Has to precede Relay, which copies the last command out of the client into the message for the
  // others.
  client_->RecordCommand(action == kStop);
  if (placeOf(program) == ProgramPlace::kDistant) {
    std::erase_if(relayRequesters_, [](const Channel& old) { return old.GetStatus() == Status::kClosed; });
    // The kept channel holds the request open until HandleRelayedAnswer takes it from the queue.
    relayRequesters_.push_back(message.channel);
    Relay(message.json, parts_.grid.AddressById(clientIdHypervisor(program->GetId())));
  } else {
    message.Answer(startOrStop(*client_, action));
    // Naming ourselves as the actor lets the other hypervisors learn of the command without
    // carrying it out again.
    Relay(message.json, parts_.core.ownAddress);
  }
}

void ElasticScaling::HandleFrom0Command(const IncomingMessage& message) {
  if (!from0Client_) return answerNotDefined(message, "ElasticScalabilityFrom0");
  const std::string_view action = message.json.ReadStringView("action");
  if (action == kStatus)
    from0Client_->AnswerStatus(message.channel, CountGroup(), placeOf(FindFrom0Program()));
  if (isStartOrStop(action)) message.Answer(startOrStop(*from0Client_, action));
}

// Needs the normal client, which HandleCommand has checked. The copy keeps the members of the
// command, such as "action", and gains the last command and the address of the hypervisor that is
// to act.
void ElasticScaling::Relay(const JSON::JIStream& command, const HypervisorAddress& actor) {
  JSON::JOStream relayed(command);
  client_->WriteLastCommand(relayed.Add("_", kRelayedCommand));
  actor.Serialize(relayed);
  parts_.grid.SendToAll(std::move(relayed));
}

void ElasticScaling::HandleRelayedCommand(const IncomingMessage& message) {
  if (!client_) return;
  // Merged before the address is compared, so that hypervisors which are not the actor learn the
  // last command too.
  client_->MergeLastCommand(message.json);
  HypervisorAddress actor;
  actor.Read(message.json);
  const std::string_view action = message.json.ReadStringView("action");
  if (actor != parts_.core.ownAddress || !isStartOrStop(action)) return;
  message.Answer(startOrStop(*client_, action).Add("_", kRelayedAnswer).Add("action", action));
}

// The answer names its action but no requester, so it goes to the one that has waited longest. The
// confirmation is made anew from the action: "-stop" gives "stopped", and "-start" gives
// "running".
void ElasticScaling::HandleRelayedAnswer(const IncomingMessage& message) {
  if (relayRequesters_.empty()) return;
  relayRequesters_.front().AnswerText(makeConfirmation(message.json.ReadStringView("action")).ToMessage());
  relayRequesters_.pop_front();
}

}  // namespace QZ
