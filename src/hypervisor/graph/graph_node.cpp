/*
 * Keeps the state of one vertex, from one of three factories to its destructor. Changes that can
 * affect how the node is indexed end in `Changed`, which has the graph refile it. Holders are
 * counted in two maps, plain connections and client records, and `connectionCount_` has to equal
 * the sum of both. A launched node has no start time until `SetConnected`; later
 * `StartIdleTimeout` withdraws its readiness, `SetReady` restores it, and `SendStop` ends its
 * availability.
 */
#include "hypervisor/graph/graph_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>

#include "auth/connection_infos.h"
#include "engine/engine.h"
#include "hypervisor/graph/candidate_matching.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/processes.h"

namespace QZ {
namespace {

/// Never 0, which stands for "not yet", even when simulated time has only just begun.
uint32_t nowInSeconds() { return std::max(1U, static_cast<uint32_t>(getCurrentTime())); }

}  // namespace

GraphNode::GraphNode(HypervisorCore& core, const Client& client, const JSON::JIStream& json)
    : core_(core),
      client_(client),
      id_(client.GetId()),
      pool_(json.ReadStdString("pool")),
      identifier_(json.ReadStdString("identifier")),
      hypervisorPort_(static_cast<int32_t>(core.ownAddress.port)) {}

std::unique_ptr<GraphNode> GraphNode::Declared(HypervisorCore& core, const Client& client,
                                               const JSON::JIStream& declaration) {
  std::unique_ptr<GraphNode> node(new GraphNode(core, client, declaration));
  node->ReadDescription(declaration);
  // Has to follow `ReadDescription`, which assigns the two limit flags; the pool's limits are then
  // merged in with "or", so either source can switch a limit on.
  node->AdoptPoolSettings();
  node->startTime_ = nowInSeconds();
  // The external scaler launches on our behalf.
  if (core.settings.processServices) node->launchTime_ = node->startTime_;
  return node;
}

// Leaves `startTime_` at 0, which makes the node count as launching until `SetConnected`. Its host
// and pid come from the launch, because the node has not described itself yet.
std::unique_ptr<GraphNode> GraphNode::Launched(HypervisorCore& core, ClientId id,
                                               const JSON::JIStream& request, NodeLaunch launch) {
  std::unique_ptr<GraphNode> node(new GraphNode(core, Client::Create(id), request));
  node->AdoptPoolSettings();
  node->identity_.hostname = core.settings.privateIP;
  node->identity_.pid = launch.pid;
  node->identity_.processUid = std::move(launch.processUid);
  node->commandLine_ = std::move(launch.commandLine);
  node->estimate_ = launch.estimate;
  node->launchTime_ = nowInSeconds();
  return node;
}

// Does not adopt pool settings, even when our own settings have a pool of that name. `IsAvailable`
// therefore applies no connection limit to the node, and its own port replaces ours from the
// constructor.
std::unique_ptr<GraphNode> GraphNode::Distant(HypervisorCore& core, const Client& client,
                                              const JSON::JIStream& description) {
  std::unique_ptr<GraphNode> node(new GraphNode(core, client, description));
  node->ReadDescription(description);
  node->distantId_ = description.ReadInt32("distantId");
  node->hypervisorPort_ = description.ReadInt32("hypervisorPort");
  node->startTime_ = description.ReadUint32("start");
  return node;
}

GraphNode::~GraphNode() { ReleaseWebPort(); }

void GraphNode::ReadDescription(const JSON::JIStream& json) {
  ReadProcessTraits(json);
  identity_ = PeerIdentity::Read(json, core_.settings.privateIP);
  tenant_ = json.ReadStdString("tenant");
  web_ = json.ReadBoolean("web");
  limitToFirstCasUser_ = json.ReadBoolean("lfu");
  limitToFirstTenant_ = json.ReadBoolean("lft");
}

void GraphNode::ReadProcessTraits(const JSON::JIStream& json) {
  const StringView uuid = json.ReadStringView("uuid");
  // A text of any other length, such as a missing one, gives the undefined uid instead of being
  // parsed.
  uid_ = uuid.size() == Cuid::kLength ? NodeUid::FromText(uuid) : NodeUid::undefined;
  java_ = json.ReadBoolean("java");
  containerized_ = json.ReadBoolean("containerized");
  direct_ = json.ReadBoolean("direct");
}

void GraphNode::AdoptPoolSettings() {
  const auto pool = core_.settings.pools.find(pool_);
  if (pool == core_.settings.pools.end()) return;
  poolSettings_ = std::make_unique<const PoolSettings>(pool->second);
  limitToFirstCasUser_ |= poolSettings_->limitConnectionToFirstCASUser;
  limitToFirstTenant_ |= poolSettings_->limitConnectionToFirstTenant;
}

void GraphNode::Changed() {
  if (graph_) graph_->Refile(*this);
}

void GraphNode::Send(const JSON::JOStream& message) const { core_.Send(client_, message); }

// Who it is.

std::string GraphNode::MakeUniqueName(const CriterionImpl& criterion, const GraphNode* peer) const {
  // With uid U, criterion id 7 and a peer of uid V the name is "U/7/V"; without a peer it is
  // "U/7".
  std::string name = uid_.GetStringView().ToString() + '/' + std::to_string(criterion.GetUniqueId());
  if (peer) name.append("/").append(peer->uid_.GetStringView());
  return name;
}

void GraphNode::SetIdentifier(std::string identifier) {
  identifier_ = std::move(identifier);
  Changed();
}

bool GraphNode::IsInternal() const { return poolSettings_ && poolSettings_->internal; }

// The pid of a containerized node counts only if a container name is known. Pids of 0 and -1 are
// excluded because a POSIX kill would take them for a process group or for every process, and our
// own pid because the signal would hit the hypervisor.
bool GraphNode::HasSignallableProcess() const {
  const bool pidIsOurs = !containerized_ || !identity_.processUid.empty();
  return !IsDistant() && client_.IsLocal() && pidIsOurs && identity_.pid > 0 && identity_.pid != getPid();
}

// The host name matters only when the ports are equal: (7000, "b") is before (8000, "a"), and
// (7000, "a") is before (7000, "b").
bool GraphNode::IsBefore(const GraphNode& other) const {
  return std::tie(hypervisorPort_, identity_.hostname) <
         std::tie(other.hypervisorPort_, other.identity_.hostname);
}

// Its life.

void GraphNode::SetConnected(const Client& client, const JSON::JIStream& declaration) {
  // The index entry is removed while the old client and identity are still in place, and made anew
  // once they are replaced.
  if (graph_) graph_->UnindexConnection(*this);
  client_ = client;
  ReadProcessTraits(declaration);
  identity_.Update(declaration);
  startTime_ = nowInSeconds();
  if (graph_) graph_->IndexConnection(*this);
}

void GraphNode::ForgetProcess() {
  // Not 0, which `HasNoProcess` would take for a node from outside and `planConnection` would then
  // have connect to its peer.
  identity_.pid = -1;
  identity_.revision = 0;
}

void GraphNode::SendStop() {
  Send(makeMessage("stop"));
  stopTime_ = nowInSeconds();
  // Only the deadline is cleared here; a timer that is already queued is not cancelled.
  idleDeadline_.reset();
  Changed();
}

// Whether it can be handed out.

bool GraphNode::IsOffered() const {
  return graph_ && !(core_.settings.HasAuthentication() && client_.IsUnauthenticatedWebSocket());
}

bool GraphNode::IsAvailable() const {
  if (IsStopping()) return false;
  // A node without pool settings or with an identifier skips both the readiness test and the
  // limit. Otherwise, with a maximum of 2, a ready node is available at 1 connection and not at 2.
  if (!poolSettings_ || !identifier_.empty()) return true;
  return ready_ && connectionCount_ < poolSettings_->criterion.GetMaxNumConnectionsPerNode();
}

bool GraphNode::IsFree() const {
  return !used_ && IsAvailable() && identifier_.empty() && !IsBoundToUserOrTenant() && !isReservedPool(pool_);
}

bool GraphNode::IsUnusedLaunchedNode() const {
  return !used_ && identifier_.empty() && !IsDistant() && WasLaunched();
}

// The question is not symmetric: only this node's limits are tested, against the peer's identity.
// A peer without an identity passes them, but not the test of an existing link that carries
// credentials, unless this node has a matching identity.
bool GraphNode::IsCompatibleWith(const GraphNode& peer) const {
  if (web_ && peer.web_) return false;
  if (this == &peer) return true;

  const auto ours = client_.GetConnectionInfos();
  const auto theirs = peer.client_.GetConnectionInfos();
  if (ours && theirs && ours->DiffersInUserOrTenant(*theirs)) return false;

  // A connection that was made for one user is not shared with another, nor with nobody in particular.
  if (const PendingConnection* link = connectionStatus_.Find(peer); link && link->credentials) {
    const auto& present = ours ? ours : theirs;
    if (!present || present->DiffersInUserOrTenant(*link->credentials)) return false;
  }
  return !theirs || Admits(*theirs);
}

bool GraphNode::Admits(const ConnectionInfos& identity) const {
  // An empty first user restricts nobody, so the first one to be bound decides for those who
  // follow.
  if (limitToFirstCasUser_ && !firstCasUser_.empty() && identity.StdCASUser() != firstCasUser_) return false;
  if (!limitToFirstTenant_) return true;
  const std::string firstTenant = normalizeTenantId(firstHost_);
  return firstTenant.empty() || identity.StdTenantId() == firstTenant;
}

void GraphNode::SetReady() {
  ready_ = true;
  Changed();
}

void GraphNode::BindToClient(const GraphNode& requester) {
  const auto identity = requester.client_.GetConnectionInfos();
  if (!identity) return;
  if (firstCasUser_.empty()) firstCasUser_ = identity->StdCASUser();
  // The host is kept as given and compared by its normalized tenant. Another host of the same
  // tenant replaces the stored one; a host of a different tenant does not.
  if (firstHost_.empty() || normalizeTenantId(firstHost_) == identity->StdTenantId())
    firstHost_ = identity->StdHost();
  Changed();
}

// Idleness.

void GraphNode::StartIdleTimeout(bool reduced) {
  const AutoScalingCriterion& rules = poolSettings_->criterion;
  double timeout = reduced ? rules.GetReducedTimeoutInSeconds() : rules.GetTimeoutInSeconds();
  // A node that nobody waits for any more, has grown too large or was sized for one request is not reused.
  if (IsLaunching() || CheckSoftMemoryLimit() || HasMemoryEstimate()) timeout = 0;
  // With a time-out of 0 no ping goes out, so no answer to one can make the node ready again
  // before the timer fires.
  if (timeout > 0) Send(makeMessage("ping"));

  ready_ = false;
  idleDeadline_ = getCurrentTime() + timeout;
  reducedTimeout_ = reduced;
  // The binding is dropped so that another user or tenant can take the idle node; where a limit
  // applies it has to survive idleness.
  if (!limitToFirstCasUser_) firstCasUser_.clear();
  if (!limitToFirstTenant_) firstHost_.clear();
  Changed();

  // The timer is given the very value stored as the deadline, and is addressed by the node's id.
  core_.engine.PushDelayedCommandTo(kIdleTimer, id_, *idleDeadline_);
}

void GraphNode::CancelIdleTimeout() {
  // Without a deadline there is no timer to cancel, so repeated calls do nothing.
  if (idleDeadline_) core_.CancelDelayedFor(id_, kIdleTimer);
  idleDeadline_.reset();
  reducedTimeout_ = false;
}

// Memory.

MemoryEstimate GraphNode::GetEstimatedMemory() const {
  return estimate_.Or(makeResourceEstimate(poolSettings_.get(), nullptr));
}

std::optional<uint32_t> GraphNode::ReadMemoryInMB() const {
  unsigned used = 0;
  // The pid of a node that is not local means nothing to this system, so its memory stays unknown.
  if (!client_.IsLocal() || !getProcessMemoryInMB(used, identity_.pid)) return std::nullopt;
  return used;
}

bool GraphNode::CheckSoftMemoryLimit() {
  const uint32_t limit = poolSettings_ ? poolSettings_->launcher.GetSoftMemoryLimitInMB() : 0;
  // Once reached, the limit is not measured again, which keeps the error and the message from
  // being repeated. A limit of 0 means none.
  if (softMemoryLimitReached_ || limit == 0 || IsLaunching()) return softMemoryLimitReached_;
  // Unreadable memory counts as 0 and so does not exceed the limit. With a limit of 1000 MB, 1000
  // still passes and 1001 does not.
  const uint32_t used = ReadMemoryInMB().value_or(0);
  if (used <= limit) return false;

  core_.errors.PublishError(
      fmt::format("The process (pid={}) from pool '{}' has reached the limit of {} MB. It uses {} MB.",
                  identity_.pid, pool_, limit, used));
  Send(makeMessage("softMemLimitReached").Add("pid", identity_.pid).Add("mem", used).Add("limit", limit));
  return softMemoryLimitReached_ = true;
}

uint32_t GraphNode::DeductPendingMemory(uint32_t availableInMB) const {
  const uint32_t estimate = GetEstimatedMemory().memoryInMB;
  if (estimate == 0) return availableInMB;
  // With 8000 MB available, an estimate of 2000 and 500 in use, 1500 are still to come and 6500
  // remain. Unreadable memory counts as the full estimate, so nothing is deducted. Both `min`
  // calls keep the unsigned subtractions from wrapping below 0.
  const uint32_t stillToTake = estimate - std::min(estimate, ReadMemoryInMB().value_or(estimate));
  return availableInMB - std::min(availableInMB, stillToTake);
}

// Who holds it.

void GraphNode::AddConnection(ClientId peer) {
  if (peer == id_) return;
  // Only the step from 0 to 1 registers the holder with the graph; `RemoveConnection` takes it out
  // when the last one goes.
  if (++connections_[peer] == 1 && graph_) graph_->AddHolder(peer, *this);
  ++connectionCount_;
  used_ = true;
  Changed();
}

bool GraphNode::RemoveConnection(ClientId peer, bool force) {
  const auto entry = connections_.find(peer);
  if (entry == connections_.end()) return false;
  // If the peer holds 3 of 5 connections, `force` leaves 2 and drops the entry; without it 4 are
  // left, and the peer keeps 2.
  const int32_t released = force ? entry->second : 1;
  connectionCount_ -= released;
  entry->second -= released;
  if (entry->second == 0) {
    connections_.erase(entry);
    if (graph_) graph_->RemoveHolder(peer, *this);
  }
  Changed();
  return true;
}

std::unique_lock<std::mutex> GraphNode::LockClientRecords() const {
  // Outside the graph the result is a lock that holds no mutex, so callers need not tell the cases
  // apart.
  return graph_ ? std::unique_lock(graph_->clientsLock_) : std::unique_lock<std::mutex>();
}

void GraphNode::ChangeUseCount(ClientRecord& record, int32_t delta) {
  {
    const auto lock = LockClientRecords();
    // Only the record needs the lock; the total and the refiling follow after it is released.
    record.useCount += delta;
  }
  connectionCount_ += delta;
  Changed();
}

void GraphNode::AddUse(ClientId peer) {
  const auto record = clientRecords_.find(peer);
  if (record == clientRecords_.end()) return AddConnection(peer);
  ChangeUseCount(record->second, 1);
}

const ClientRecord* GraphNode::FindClientRecord(ClientId peer) const {
  const auto record = clientRecords_.find(peer);
  return record == clientRecords_.end() ? nullptr : &record->second;
}

// Copies what is needed of `web`, so that the record does not depend on that vertex. For a distant
// node, or when a record exists already, the connections are just released.
void GraphNode::KeepAsClientRecord(const GraphNode& web) {
  const auto entry = connections_.find(web.id_);
  if (entry == connections_.end()) return;
  if (!IsDistant() && !clientRecords_.contains(web.id_)) {
    const auto identity = web.client_.GetConnectionInfos();
    ClientRecord record{.uid = web.uid_,
                        .pool = web.pool_,
                        .casUser = identity ? identity->StdCASUser() : "",
                        .host = identity ? identity->StdHost() : "",
                        .name = fmt::format("{}:{}", web.identity_.hostname, web.hypervisorPort_),
                        .start = web.startTime_,
                        .useCount = entry->second,
                        .estimates = web.GetEstimatedMemory(),
                        .java = web.java_,
                        .web = web.web_};
    // Added before `RemoveConnection` subtracts the same number: with 2 connections out of 5, the
    // total goes to 7 and back to 5.
    connectionCount_ += record.useCount;
    const auto lock = LockClientRecords();
    clientRecords_.emplace(web.id_, std::move(record));
  }
  RemoveConnection(web.id_, /*force=*/true);
}

void GraphNode::RemoveClientRecord(ClientId peer, bool force) {
  const auto entry = clientRecords_.find(peer);
  if (entry == clientRecords_.end()) return;
  ClientRecord& record = entry->second;
  // Forcing subtracts the whole count, so the test below finds 0 and the record always goes.
  ChangeUseCount(record, force ? -record.useCount : -1);
  if (record.useCount > 0) return;

  // Has to come before the erasure, since `record` refers into the map.
  CountSession(record);
  {
    const auto lock = LockClientRecords();
    clientRecords_.erase(entry);
  }
  JSON::JOStream notice = makeMessage("clientRemoved");
  writeClientId(notice, peer);
  Send(notice);
}

// Each call does nothing if the peer has no entry of its kind; a peer with both gives back one of
// each.
bool GraphNode::ReleaseClient(ClientId peer) {
  RemoveConnection(peer);
  RemoveClientRecord(peer);
  return !connections_.contains(peer) && !clientRecords_.contains(peer);
}

// The records stay in place, so a second call would count the same sessions again.
void GraphNode::FlushUsage() const {
  for (const auto& [peer, record] : clientRecords_) CountSession(record);
}

void GraphNode::CountSession(const ClientRecord& record) const {
  UsageStatistics& usage = core_.settings.usage;
  // The session runs from the web client's start: one that started at 100 and ends at 160 adds 60
  // seconds.
  if (usage.IsEnabled(pool_))
    usage.AddSample(pool_, normalizeTenantId(record.host), getCurrentTime() - record.start);
}

// Requesters that wait for an introduction.

void GraphNode::AddConnectWith(const JSON::JIStream& request, const GraphNode& requester,
                               const CriterionImpl& criterion) {
  const bool onBehalf = !request.ReadObject("onBehalf").Empty();
  connectWith_.push_back(
      {requester.id_, criterion, onBehalf ? request.ReadRawObject("onBehalf").ToString() : ""});
  // The requester holds the node from now on, before it has been introduced.
  AddConnection(requester.id_);
}

bool GraphNode::RemoveConnectWith(ClientId requester, const CriterionImpl& criterion) {
  // Removes every entry of this requester with the same criterion id, not just the first.
  return 0 < std::erase_if(connectWith_, [&](const ConnectWithRequest& request) {
           return request.requester == requester && request.criterion.HasSameUniqueId(criterion);
         });
}

// Leaves an empty list behind, so no request is handed out twice.
std::vector<ConnectWithRequest> GraphNode::TakeConnectWith() { return std::exchange(connectWith_, {}); }

// Direct connections.

void GraphNode::SetWebPort(int32_t port, bool ssl) {
  // Comes before the new port is stored, because the release reads the old number from
  // `listeners_`; afterwards the old port would stay marked as in use.
  ReleaseWebPort();
  listeners_.webPort = port;
  listeners_.webSsl = ssl;
  if (port > 0 && client_.IsLocal()) core_.settings.usedWebSocketPorts.insert(port);
}

void GraphNode::ReleaseWebPort() {
  // Repeats the conditions under which `SetWebPort` made the entry, so the port of a node that is
  // not local does not free a local one.
  if (listeners_.webPort > 0 && client_.IsLocal())
    core_.settings.usedWebSocketPorts.erase(listeners_.webPort);
}

bool GraphNode::OwnsWebPort(int32_t port, std::string_view host) const {
  // A port of 0 matches nobody, not even nodes that have declared none.
  return port > 0 && listeners_.webPort == port && (host.empty() || host == identity_.hostname);
}

}  // namespace QZ
