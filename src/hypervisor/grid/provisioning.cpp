#include "hypervisor/grid/provisioning.h"

#include <algorithm>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

/// The pool as the other hypervisors know it: without a launcher, and with a maximum of 0.
PoolSettings asDeclared(const PoolSettings& pool) {
  JSON::JOStream declaration;
  pool.WriteDeclaration(declaration);
  return PoolSettings::FromDeclaration(JSON::JIStream(declaration));
}

constexpr const char* kNoPools = R"(No "pools" in the request: nothing to add)";
/// As the settings report it.
const std::string kUnknownPool = "Unknown provisioning pool: ";

std::string noGroupReport(const std::string& group) {
  return "No hypervisors belonging to group " + group + " were found";
}

std::string noGroupReport(const JSON::JIStream& request) {
  return noGroupReport(request.ReadStdString("group"));
}

std::string joined(const std::string& mark, const std::vector<std::string>& messages) {
  std::string text = mark;
  for (const std::string& message : messages) text += (&message == &messages.front() ? "" : "; ") + message;
  return text;
}

/// Tells a requester that waits what was refused, in the form that the command-line tool reports as a
/// failure, or else what was let through with a warning; nothing when all went well.
void answerReports(const IncomingMessage& message, const SettingsReports& reports) {
  if (!reports.failures.empty()) return message.AnswerIfAsked(joined("ERROR: ", reports.failures));
  if (!reports.warnings.empty()) message.AnswerIfAsked(joined("WARNING: ", reports.warnings));
}

void refuse(const IncomingMessage& message, std::string reason) {
  answerReports(message, {.failures = {std::move(reason)}, .warnings = {}});
}

bool countsForItsPool(const GraphNode* node) { return !node->IsDistant() && !node->IsStopping(); }

bool isProvisionable(const PoolResource& pool, SelectionPolicy policy, const Client& self) {
  if (pool.providers.empty()) return false;
  if (policy == SelectionPolicy::kOnlyMyHypervisor) return pool.providers.contains(self);
  if (policy == SelectionPolicy::kNotMyHypervisor) return !pool.providers.contains(self);
  return true;
}

}  // namespace

void Provisioning::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "addProvisioning", this, &Provisioning::HandleAddProvisioning);
  router.Add(Senders::kPeer, "removeProvisioning", this, &Provisioning::HandleRemoveProvisioning);
  router.Add(Senders::kPeer, "declarePools", this, &Provisioning::HandleDeclarePools);
  router.Add(Senders::kPeer, "removePool", this, &Provisioning::HandleRemovePool);
  router.AddDocument("nbOfNodesPerPool?",
                     [this](const IncomingMessage& message) { AnswerNodesPerPool(message); });
  for (const char* name : {"isPoolSelectable", "isPoolProvisionable"}) {
    router.AddForNodes(
        name, [this](GraphNode&, const IncomingMessage& message) { AnswerIsPoolProvisionable(message); });
  }
}

// Changes to our pools.

Provisioning::Destination Provisioning::ForwardToGroup(const JSON::JIStream& request) {
  const std::string group = request.ReadStdString("group");
  if (group.empty()) return Destination::kHere;
  const bool reached = parts_.grid.SendToGroup(JSON::JOStream(request).Delete("group"), group);
  if (group == parts_.core.settings.group) return Destination::kHere;
  if (reached) return Destination::kElsewhere;
  parts_.core.errors.PublishError(noGroupReport(group));
  return Destination::kNobody;
}

void Provisioning::HandleAddProvisioning(const IncomingMessage& message) {
  const Destination destination = ForwardToGroup(message.json);
  if (destination == Destination::kNobody) return refuse(message, noGroupReport(message.json));
  if (destination == Destination::kElsewhere) return;
  RemoveProvisionedPools(message.json);
  answerReports(message, DeclarePools(message.json));
}

void Provisioning::RemoveProvisionedPools(const JSON::JIStream& request) {
  for (const JSON::JIStream& pool : request.ReadObjects("pools")) {
    if (!pool.Exist("distant") || !pool.ReadStringView("distant").empty()) continue;
    for (const std::string& name : pool.ReadStdStrings("names")) RemovePool(name);
  }
}

SettingsReports Provisioning::DeclarePools(const JSON::JIStream& request) {
  HypervisorCore& core = parts_.core;
  if (!request.Exist("pools")) return {.failures = {kNoPools}, .warnings = {}};
  const bool linked = parts_.grid.CountHypervisors() > 1;
  SettingsReports reports;
  if (!core.settings.ReadProcessProvisioningPools(request, &core.context, /*runTime=*/true, linked, &reports))
    return reports;
  if (core.settings.pools.empty()) return reports;

  for (const auto& [name, settings] : core.settings.pools) {
    PoolResource& pool = parts_.pools.All().try_emplace(name, settings).first->second;
    if (!pool.providers.insert(core.localClient).second) continue;
    // We may have known it from the others' declarations, and nodes may be left from an earlier provisioning.
    pool.Reconfigure(settings);
    pool.nodeCount =
        static_cast<int32_t>(std::ranges::count_if(parts_.graph.NodesOfPool(name), countsForItsPool));
  }
  JSON::JOStream declaration = makeMessage("declarePools");
  parts_.pools.WriteAutoScalingPools(declaration);
  parts_.grid.SendToAll(std::move(declaration));
  return reports;
}

void Provisioning::HandleRemoveProvisioning(const IncomingMessage& message) {
  const Destination destination = ForwardToGroup(message.json);
  if (destination == Destination::kNobody) return refuse(message, noGroupReport(message.json));
  const std::string pool = message.json.ReadStdString("pool");
  if (destination == Destination::kHere && !RemovePool(pool)) refuse(message, kUnknownPool + pool);
}

bool Provisioning::RemovePool(const std::string& name) {
  HypervisorCore& core = parts_.core;
  const bool known = core.settings.RemoveProvisioningPool(name, &core.context);
  if (known) {
    parts_.pools.RemovePoolProvider(name, core.localClient);
    if (PoolResource* providedElsewhere = parts_.pools.FindPoolResource(name)) {
      providedElsewhere->Reconfigure(asDeclared(providedElsewhere->settings));
    }
  }
  parts_.grid.SendToAll(makeMessage("removePool").Add("autoScalingPool", name));
  return known;
}

// Changes to the others' pools.

void Provisioning::HandleDeclarePools(const IncomingMessage& message) {
  // Only a hypervisor is struck from the providers when it leaves.
  if (!parts_.grid.IsLinked(message.sender)) return;
  parts_.pools.ReadAutoScalingPool(message.json.ReadObjects("autoScalingPools"), message.sender);
}

void Provisioning::HandleRemovePool(const IncomingMessage& message) {
  parts_.pools.RemovePoolProvider(message.json.ReadStringView("autoScalingPool"), message.sender);
}

// Questions.

void Provisioning::AnswerIsPoolProvisionable(const IncomingMessage& message) const {
  const std::string_view name = message.json.ReadStringView("pool");
  const PoolResource* pool = parts_.pools.FindPoolResource(name);
  const SelectionPolicy policy = CriterionImpl::UnSerialize(message.json).GetPolicy();
  const bool answer = pool && isProvisionable(*pool, policy, parts_.core.localClient);
  message.Answer(makeMessage("isPoolProvisionable!").Add("pool", name).Add("answer", answer ? 1 : 0));
}

void Provisioning::AnswerNodesPerPool(const IncomingMessage& message) const {
  struct Figures {
    int32_t nodes = 0;
    /// 0 for a pool that does not scale.
    int32_t max = 0;
  };
  std::map<std::string_view, Figures> figures;
  for (const auto& [name, pool] : parts_.pools.All()) {
    const int32_t max = pool.settings.maxNumberOfNodes;
    figures[name].max = max == pool.settings.minNumberOfNodes ? 0 : max;
  }
  for (const GraphNode* node : parts_.graph.Nodes()) {
    if (!countsForItsPool(node) || node->IsInternal() || isReservedPool(node->GetPool())) continue;
    ++figures[node->GetPool()].nodes;
  }

  JSON::JOStream pools;
  for (const auto& [name, pool] : figures) pools.Add(name, std::vector{pool.nodes, pool.max});
  message.Answer(JSON::JOStream().Add("pools", pools));
}

}  // namespace QZ
