#include "hypervisor/admin_requests.h"

#include <algorithm>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>

#include "auth/authentication_settings_impl.h"
#include "auth/connection_infos.h"
#include "core/json/optional_members.h"
#include "core/revision.h"
#include "hypervisor/graph/graph_report.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/load_meter.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "hypervisor/web_socket_port.h"
#include "log/forwarders.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr double kRestartRetryInSeconds = 0.5;

}  // namespace

void AdminRequests::AddRoutes(MessageRouter& router) {
  struct Route {
    Senders senders;
    std::string_view name;
    void (AdminRequests::*handler)(const IncomingMessage&);
  };
  static constexpr Route kRoutes[] = {
      {Senders::kLocal, "execute", &AdminRequests::Execute},
      {Senders::kLocal, "graph", &AdminRequests::AnswerGraph},
      {Senders::kLocal, "listenOnWebSocket", &AdminRequests::ListenOnWebSocket},
      {Senders::kLocal, "settings?", &AdminRequests::AnswerSettings},
      {Senders::kLocal, "restart", &AdminRequests::Restart},
      {Senders::kLocal, "probes", &AdminRequests::StoreProbes},
      {Senders::kLocal, "secret!", &AdminRequests::StoreSecret},
      {Senders::kLocal, "addMonitoringUsers", &AdminRequests::AddMonitoringUsers},
      {Senders::kLocal, "removeMonitoringUsers", &AdminRequests::RemoveMonitoringUsers},
      {Senders::kPeer, "getPrivateIP", &AdminRequests::AnswerPrivateIP},
      {Senders::kPeer, "secret?", &AdminRequests::AnswerSecret},
      {Senders::kPeer, "resolveHypervisor", &AdminRequests::ResolveHypervisor},
      {Senders::kAnyone, "nbHypervisors", &AdminRequests::AnswerHypervisorCount},
      {Senders::kAnyone, "revision", &AdminRequests::AnswerRevision},
      {Senders::kPeer, "publishError", &AdminRequests::PublishError},
      {Senders::kAnyone, "publishError", &AdminRequests::RecordError},
      {Senders::kPeer, "usage?", &AdminRequests::AnswerUsage},
      {Senders::kAnyone, "usage!", &AdminRequests::CountUsage},
  };
  for (const Route& route : kRoutes) router.Add(route.senders, route.name, this, route.handler);

  // Every part of the report but the cumulative one starts afresh once given. A WebSocket peer may have the
  // figures reset only as a logged-in monitoring user, as it may give scaling orders only as one.
  router.AddDocument("load?", this, &AdminRequests::AnswerLoad);
  router.AddDocument("usage?", [this, &router](const IncomingMessage& message) {
    const bool resets = (message.json.ReadUint32("mode") & ~UsageStatistics::kCumulativeUsage) != 0;
    if (resets && !parts_.monitoring.IsLoggedInMonitoringUser(message.sender)) return router.Reject(message);
    AnswerUsage(message);
  });
}

void AdminRequests::Execute(const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  const std::string executable = json.ReadStdString("executable");
  const auto flags = static_cast<uint32_t>(json.ReadInt32("flags"));
  const ExecuteOutcome outcome =
      parts_.processes.RunCommand(executable, json.ReadStdString("filename"), flags);
  if (outcome.result != kOk && json.ReadBoolean("answer"))
    message.Answer("ERROR: Executable not found '" + executable + "'");
}

void AdminRequests::AnswerGraph(const IncomingMessage& message) {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  JSON::JOStream document;
  document.Add("revision", kBuildRevision)
      .Add("group", settings.group)
      .Add("links", parts_.grid.WritePeers());
  parts_.core.ownAddress.Serialize(document);
  const auto pendingRequestsOf = [this](const GraphNode& node) {
    return parts_.scheduler.WritePendingRequests(node, true);
  };
  writeGraphReport(parts_.graph, {.pendingRequestsOf = pendingRequestsOf}, document);

  addIfSet(document, "lastSecret", lastSecretTime_);
  addIfSet(document, "simulController", settings.IsSimulationController());
  if (settings.HasAuthentication()) parts_.grid.WriteMonitoringUsers(document);
  if (message.json.ReadBoolean("scalability")) parts_.elasticScaling.WriteStatus(document);
  message.Answer(document);
}

void AdminRequests::ListenOnWebSocket(const IncomingMessage& message) {
  uint32_t opened = 0;
  const bool listening = succeeded(parts_.webSocketPort.ListenOnWebSocket(opened));
  if (!message.json.ReadBoolean("answer")) return;
  const std::string port = std::to_string(parts_.core.settings.webSocketPort);
  message.Answer((listening ? "Listening on websocket port '" : "ERROR: WebSocket port already used '") +
                 port + "'");
}

void AdminRequests::AnswerSettings(const IncomingMessage& message) {
  message.Answer(parts_.core.settings.GetDocument());
}

void AdminRequests::Restart(const IncomingMessage& message) {
  if (!restartChannel_) {
    restartChannel_ = message.channel;
  } else if (!message.json.ReadBoolean("retry")) {
    return message.Answer("RESTART IN PROGRESS");
  }

  if (parts_.coordinator.IsLinkPending()) {
    return parts_.core.PostDelayed(JSON::JOStream(message.json).Add("retry", true), kRestartRetryInSeconds,
                                   message.channel.GetTraceContext());
  }
  restartChannel_->AnswerText(Message(presetName_));
  restartChannel_.reset();
}

void AdminRequests::StoreProbes(const IncomingMessage& message) {
  JSON::JOStream probes(message.json);
  probes.Delete("_");
  if (message.json.Exist("gpu")) {
    // Nodes that have just been launched do not show in the measurement yet.
    int64_t promised = 0;
    for (const GraphNode* node : parts_.graph.Nodes()) {
      if (node->WasLaunched()) promised += node->GetEstimatedMemory().gpuMemoryInMB;
    }
    const JSON::JIStream gpu = message.json.ReadObject("gpu");
    const int64_t measured = gpu.ReadInt32("currentMemory");
    probes.Add("gpu", JSON::JOStream(gpu).Add("estimatedMemory", std::max(measured, promised)));
  }
  parts_.grid.SetOwnProbes(probes);
}

void AdminRequests::StoreSecret(const IncomingMessage& message) {
  lastSecretTime_ = getCurrentTimeInUs();
  if (const auto& authentication = parts_.core.settings.authentication)
    authentication->ReadServiceSecret(message.json);
}

void AdminRequests::AddMonitoringUsers(const IncomingMessage& message) {
  parts_.grid.AddMonitoringUsers(message.json.ReadStdStrings("users"));
  parts_.grid.AnnounceMonitoringUsers();
}

void AdminRequests::RemoveMonitoringUsers(const IncomingMessage& message) {
  parts_.grid.RemoveMonitoringUsers(message.json.ReadStdStrings("users"));
}

void AdminRequests::AnswerPrivateIP(const IncomingMessage& message) {
  message.Answer(parts_.core.settings.privateIP);
}

void AdminRequests::AnswerSecret(const IncomingMessage& message) {
  const GraphNode* node = parts_.graph.FindNodeByClient(message.sender);
  if (!node) return;
  if (node->GetPool() != kCredentialsPool) {
    return parts_.core.errors.PublishError("An unauthorized node '" + node->GetPool() +
                                           "' has requested the Secret");
  }
  JSON::JOStream secret;
  if (const auto& authentication = parts_.core.settings.authentication)
    authentication->WriteServiceSecret(secret);
  message.Answer(secret);
}

void AdminRequests::ResolveHypervisor(const IncomingMessage& message) {
  const HypervisorAddress address =
      parts_.grid.AddressById(static_cast<uint32_t>(message.json.ReadInt32("hypervisorId")));
  if (address.port != 0)
    message.Answer(JSON::JOStream().Add("ip", address.hostname).Add("port", address.port));
}

void AdminRequests::AnswerHypervisorCount(const IncomingMessage& message) {
  message.Answer(makeMessage("nbHypervisors!").Add("answer", parts_.grid.CountHypervisors()));
}

void AdminRequests::AnswerRevision(const IncomingMessage& message) {
  message.Answer(JSON::JOStream().Add("answer", kBuildRevision));
}

/// Without a flag the sender has reported the error itself, and only the history lacks it. The flags are
/// those of the command-line tool and of the scaling program, which reach us as trusted peers.
void AdminRequests::PublishError(const IncomingMessage& message) {
  const std::string text = message.json.ReadStdString("message");
  const bool fromScalingProgram = message.json.ReadBoolean("fromVEVeduvavAriredazivo");
  const bool fromController = message.json.ReadBoolean("fromController");

  if (fromController || fromScalingProgram) parts_.core.context.PublishError(text);
  if (fromController) Log::qzError(text);
  parts_.core.errors.History().Add(text);
  if (fromScalingProgram) parts_.elasticScaling.RecordProgramError(text);
}

/// A WebSocket peer speaks only for itself, whatever flags it sets, and the history keeps it short.
void AdminRequests::RecordError(const IncomingMessage& message) {
  parts_.core.errors.History().AddFromStranger(message.json.ReadStringView("message"));
}

void AdminRequests::AnswerLoad(const IncomingMessage& message) {
  parts_.load.ComputeLoad();
  JSON::JOStream load;
  parts_.grid.WriteProbes(load);
  message.Answer(load);
}

void AdminRequests::AnswerUsage(const IncomingMessage& message) {
  JSON::JOStream report;
  parts_.core.settings.usage.WriteReport(report, message.json.ReadUint32("mode"));
  message.Answer(report);
}

/// The names of a WebSocket peer are bounded in length and in number; those of the hypervisor's own peers
/// are not.
void AdminRequests::CountUsage(const IncomingMessage& message) {
  UsageStatistics& usage = parts_.core.settings.usage;
  const std::string_view pool = message.json.ReadStringView("pool");
  if (!usage.IsEnabled(pool)) return;
  const GraphNode* node = parts_.graph.FindNodeByClient(message.sender);
  const auto reporter = message.sender.IsWebSocket() ? UsageStatistics::Reporter::kStranger
                                                     : UsageStatistics::Reporter::kTrusted;
  usage.Add(pool, node ? normalizeTenantId(node->GetFirstHost()) : "", message.json.ReadStringView("usage"),
            static_cast<uint32_t>(message.json.ReadInt32("increment")), reporter);
}

}  // namespace QZ
