/*
 * Answers "graph" requests with a JSON document on this hypervisor, after relaying those of the
 * linked ones, and lets the same request open or end a subscription to live traffic records. A
 * request passes the access check and the router's limit before it gets an identity, an entry in
 * `errorCursors_` and a change of subscription. That map is the shared state: a requester found in
 * it has its departure announced to the linked hypervisors. `AddRoutes` has to come before the
 * first "graph" message, since `HandleGraph` uses the router that it stores.
 */
#include "hypervisor/monitoring/monitoring.h"

#include <utility>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/engine/results.h>
#include <qz/node/multiplexer.h>

#include "auth/connection_infos.h"
#include "engine/engine.h"
#include "engine/outputs.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/health_checks.h"
#include "hypervisor/monitoring/monitor_service.h"
#include "hypervisor/monitoring/monitoring_document.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

/// Relays the answers of the linked hypervisors as they come, and gives our own after the last.
class AnswerTextResults final : public Results {
 public:
  AnswerTextResults(Engine& engine, Channel requester, Message ownAnswer)
      : Results(engine), requester_(std::move(requester)), ownAnswer_(std::move(ownAnswer)) {}
  // The own answer depends on destruction alone, so it is sent even when not one linked hypervisor
  // has answered.
  ~AnswerTextResults() override { requester_.AnswerText(ownAnswer_); }

  ResultCode OnText(const StringView& answer, Channel&) override { return requester_.AnswerText(answer); }

 private:
  // Held by value, because the answers may come after `HandleGraph` has returned and its message
  // is gone.
  const Channel requester_;
  const Message ownAnswer_;
};

// This is only what the message claims. `ReadRequester` also looks at the sender before it
// believes in another requester.
bool isForwarded(const IncomingMessage& message) { return message.json.ReadInt32("distantId") != 0; }

// "NA" stands for a client without connection infos. Callers that grant access test for the infos
// as well, so that a monitoring user who happened to be called "NA" would not match such a client.
std::string casUserOf(const Client& client) {
  const std::shared_ptr<ConnectionInfos> identity = client.GetConnectionInfos();
  return identity ? identity->StdCASUser() : "NA";
}

}  // namespace

Monitoring::Monitoring(const Needs& needs)
    : parts_(needs),
      recordFileEnabled_(TrafficRecordFile::IsEnabled()),
      document_(std::make_unique<MonitoringDocument>(MonitoringDocument::Needs{
          needs.core, needs.graph, needs.scheduler, needs.grid, needs.elasticScaling, needs.simulation,
          needs.webSocketPort, needs.admin})),
      service_(std::make_unique<MonitorService>(needs.core, needs.graph, needs.grid)) {}

// Defined here because the destructors of the two `unique_ptr` members need the complete types,
// which the header only declares. `service_` is declared last and so is destroyed first.
Monitoring::~Monitoring() = default;

void Monitoring::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kAnyone, "graph", this, &Monitoring::HandleGraph);
  router.Add(Senders::kAnyone, "stopMonitoring", this, &Monitoring::HandleStopMonitoring);
  router.Add(Senders::kLocal, "checkInternals", this, &Monitoring::HandleCheckInternals);
  router_ = &router;
  // The gate and the routes hold `this`, so this object must outlive their use by the router.
  router.SetDocumentGate([this](const Client& client) { return CheckDocument(client); });
}

void Monitoring::Start() {
  if (recordFileEnabled_) service_->StartRecording();
}

bool Monitoring::IsActive() const { return service_->HasSubscribers(); }

bool Monitoring::HasMonitorNode() const { return service_->HasNode(); }

// On false the client has already been removed and finished, so a caller must stop handling its
// message, as `HandleGraph` does. A client that needs no check passes without its user being
// looked up.
bool Monitoring::CheckMonitoringAccess(const Client& client) {
  if (!client.NeedsMonitoringCheck()) return true;
  const std::string user = casUserOf(client);
  if (client.GetConnectionInfos() && parts_.grid.IsMonitoringUser(user)) {
    client.SetMonitoringAllowed();
    return true;
  }
  parts_.core.errors.PublishError("Unauthorized monitoring access by '" + user + "'");
  parts_.lifecycle.RemoveClient(client);
  client.Finish();
  return false;
}

// Stricter than `CheckMonitoringAccess`: where the settings have no authentication this is false,
// while the other may let a client through unchecked.
bool Monitoring::IsLoggedInMonitoringUser(const Client& client) const {
  return parts_.core.settings.HasAuthentication() && client.IsAuthenticated() &&
         client.GetConnectionInfos() && parts_.grid.IsMonitoringUser(casUserOf(client));
}

void Monitoring::RecordHypervisorEvent(std::string_view text, ResultCode result) {
  service_->RecordHypervisorEvent(text, result);
}

// The local reach keeps a record that came from a linked hypervisor from being sent on to linked
// ones, between which it could circle.
void Monitoring::RelayRecord(const Binary& record) {
  service_->SendToMonitors(record, MonitorService::Reach::kLocalOnly);
}

// For a linked hypervisor the ids are collected first, as `Forget` erases from the map being
// walked. They are only forgotten here, without a notice to the grid. With requesters from
// hypervisors A, A and B, the loss of A drops the first two and keeps the third.
void Monitoring::OnClientRemoved(const Client& client) {
  if (!client.IsHypervisor()) return StopMonitoringEverywhere(client.GetId());
  std::vector<ClientId> users;
  for (const auto& [requester, cursor] : errorCursors_) {
    if (clientIdHypervisor(requester) == clientIdHypervisor(client.GetId())) users.push_back(requester);
  }
  for (const ClientId user : users) Forget(user);
}

void Monitoring::HandleGraph(const IncomingMessage& message) {
  const Client& client = message.sender;
  // The removal of a closing client may be over, and then nothing would end its subscription.
  if (!CheckMonitoringAccess(client) || client.IsClosing()) return;
  // This comes before any state is changed, so a refused request leaves no cursor behind and its
  // subscription as it was.
  if (!router_->MayMakeDocument(message)) return;
  // The id is the key of cursors and subscriptions, so anonymous clients would all share one
  // entry. The new id must be set before `ReadRequester` reads it.
  if (client.IdEquals(kAnonymousClientId)) {
    client.SetIdentity(parts_.lifecycle.NextClientId(), UniqueName::From(message.json),
                       parts_.core.engine.GetUid());
  }

  const ClientId requester = ReadRequester(message);
  // A newcomer starts at 0. The reference stays valid because `Unsubscribe`, unlike `Forget`,
  // keeps the entry.
  uint64_t& errorCursor = errorCursors_[requester];
  // Each request states the subscription anew: one without "messages" ends what an earlier one
  // began.
  message.json.Exist("messages") ? Subscribe(requester) : Unsubscribe(requester);

  JSON::JOStream document = document_->Write(message.json);
  document.Add("id", message.json.ReadInt32("distantId"));
  if (message.json.ReadBoolean("errors")) parts_.core.errors.History().Write(document, errorCursor);
  // A forwarded request gets our own document only. If it went on from here, linked hypervisors
  // would keep asking one another.
  if (isForwarded(message)) return message.Answer(document);

  if (client.IsAuthenticated()) document.Add("casuser", casUserOf(client));
  JSON::JOStream request(message.json);
  // Names the real requester in the copy, which `ReadRequester` reads back on the other side.
  parts_.grid.WriteHypervisorInfo(requester, request);
  Multiplexer multiplexer(new AnswerTextResults(parts_.core.engine, message.channel, document.ToMessage()));
  parts_.grid.MultiplexToResponsive(multiplexer, std::move(request));
}

/// A subscriber is always answered, since what waits for it may be live records, of which it is sent no more
/// while they wait; any other stranger as `StrangerDocuments` says. For every document that anyone may ask.
DocumentRefusal Monitoring::CheckDocument(const Client& client) {
  if (client.IsVouchedFor()) return DocumentRefusal::kNone;
  if (!service_->IsSubscribed(client.GetId())) return router_->CheckStrangerDocument(client);
  // A subscriber is not refused, so the outputs are held to the strangers' budget before one more
  // document is made.
  parts_.core.engine.GetOutputs().KeepStrangersWithinBudget();
  return DocumentRefusal::kNone;
}

void Monitoring::HandleStopMonitoring(const IncomingMessage& message) {
  const ClientId requester = ReadRequester(message);
  // A forwarded notice ends here, or the hypervisors would go on announcing the same departure to
  // each other.
  isForwarded(message) ? Forget(requester) : StopMonitoringEverywhere(requester);
}

void Monitoring::HandleCheckInternals(const IncomingMessage& message) {
  HealthChecks checks(
      {parts_.core, parts_.graph, parts_.pools, parts_.scheduler, parts_.grid, parts_.elasticScaling});
  message.Answer(checks.Run(message.json.ReadStringView("check")));
}

/// Only a linked hypervisor speaks for somebody else.
ClientId Monitoring::ReadRequester(const IncomingMessage& message) const {
  // Any other sender that gives a "distantId" is taken for itself, and so cannot open or end the
  // subscription of somebody else.
  return isForwarded(message) && message.sender.IsHypervisor() ? parts_.grid.ReadHypervisorInfo(message.json)
                                                               : message.sender.GetId();
}

// While recording is already under way a further subscriber causes no orders. Distant nodes are
// left to their own hypervisor, which gets the forwarded request.
void Monitoring::Subscribe(ClientId requester) {
  if (!service_->AddMonitor(requester)) return;
  const JSON::JOStream order = makeMessage("monitorMessages");
  for (const GraphNode* node : parts_.graph.Nodes()) {
    if (!node->IsDistant() && !node->IsLaunching()) node->Send(order);
  }
}

void Monitoring::Unsubscribe(ClientId requester) {
  // A recorder whose selection went on waiting would queue its node's traffic without end.
  if (service_->RemoveMonitor(requester))
    parts_.scheduler.RefuseAllPending(kMonitorPool, "Monitoring has stopped");
}

// A requester that comes back after this starts with a new cursor at 0.
void Monitoring::Forget(ClientId requester) {
  errorCursors_.erase(requester);
  Unsubscribe(requester);
}

void Monitoring::StopMonitoringEverywhere(ClientId requester) {
  // Every removed client that is no hypervisor passes here, and only one that has asked for the
  // document is worth a notice. It also keeps a "stopMonitoring" followed by the closing of the
  // connection down to one notice.
  if (!errorCursors_.contains(requester)) return;
  JSON::JOStream notice = makeMessage("stopMonitoring");
  parts_.grid.WriteHypervisorInfo(requester, notice);
  parts_.grid.SendToAll(std::move(notice));
  Forget(requester);
}

}  // namespace QZ
