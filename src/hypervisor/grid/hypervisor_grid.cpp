/*
 * Keeps one table of hypervisors under a mutex, with this hypervisor at index 0 and the linked
 * ones after it. An entry is made by AddPeer, refreshed by HandlePeerInfos and erased by
 * RemovePeer. CheckResponsiveness sets the flag that decides who may be chosen for a launch and
 * who is sent multiplexed requests. Look-ups copy entries out under the lock, while sends first
 * collect ids and connections with ListReceivers and write once the lock is released. The
 * constructor has to enter our own entry first, because many methods go straight to index 0.
 */
#include "hypervisor/grid/hypervisor_grid.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <qz/node/multiplexer.h>
#include <qz/system/match.h>

#include "auth/authentication_settings_impl.h"
#include "core/json/optional_members.h"
#include "engine/engine.h"
#include "hypervisor/graph/visit_counters.h"
#include "hypervisor/grid/hypervisor_choice.h"
#include "hypervisor/grid/load_report.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

// The comparison is strict: 89.9 seconds of silence still count as responsive, exactly 90 do not.
constexpr double kMaxSilenceInSeconds = 90;

/// The first entry whose `field` is `value`, or null.
template <typename Peers, typename Field, typename Value>
auto* findBy(Peers& peers, Field field, const Value& value) {
  // Through std::invoke, `field` may be a pointer to member or a callable such as the lambda in
  // FindPeerByUuid.
  const auto found =
      std::ranges::find_if(peers, [&](const GridPeer& peer) { return std::invoke(field, peer) == value; });
  // Points into the vector, so it holds only while the caller keeps the lock: a later push_back or
  // erase may invalidate it.
  return found == peers.end() ? nullptr : &*found;
}

// The copy is made while the caller's lock_guard is still alive, so no reference to an entry
// leaves the lock.
std::optional<GridPeer> copyOf(const GridPeer* peer) { return peer ? std::optional(*peer) : std::nullopt; }

// Means every linked hypervisor, since ListReceivers leaves out our own entry before it asks the
// predicate.
bool everyone(const GridPeer&) { return true; }

}  // namespace

HypervisorGrid::HypervisorGrid(const Needs& needs)
    : parts_(needs), links_(needs.core.settings.loopPeriodInSeconds, needs.core.settings.linkRepairMaxTries) {
  const HypervisorCore& core = parts_.core;
  const HypervisorSettingsImpl& settings = core.settings;
  const NodeUid& uid = core.engine.GetUid();
  // The identity is set before the connection goes into entry 0. HasPeer counts an address as
  // present only when its connection is identified, and so finds our own address too.
  core.localClient.SetIdentity(
      kHypervisorClientId, UniqueName::From(ChannelUid(uid, ChannelUid::generate{}), uid, std::nullopt), uid);
  // No id is given here. AddPeer increments lastId_ before use, so linked hypervisors are numbered
  // from 1.
  peers_.push_back({.connection = core.localClient,
                    .address = core.ownAddress,
                    .group = settings.group,
                    .vmInstanceId = settings.vmInstanceId,
                    .vmInstanceNumber = settings.vmInstanceNumber,
                    .simulController = settings.IsSimulationController()});
  // This list is the one that AddMonitoringUsers and RemoveMonitoringUsers change later and
  // WriteMonitoringUsers passes on.
  if (settings.HasAuthentication()) peers_[0].monitoringUsers = settings.authentication->monitoringUsers;
}

HypervisorGrid::~HypervisorGrid() = default;

// Coming and going.

uint32_t HypervisorGrid::AddPeer(const Client& connection, const JSON::JIStream& introduction) {
  const HypervisorAddress address = readAddress(introduction);
  std::unique_lock lock(mutex_);
  // A number is not handed out again when its hypervisor leaves: after 1 and 2, with 2 gone, the
  // next is 3. Client ids that still carry the old number cannot fall on the newcomer.
  const uint32_t id = ++lastId_;
  peers_.push_back({.connection = connection,
                    .address = address,
                    .id = id,
                    .group = introduction.ReadStdString("group"),
                    .vmInstanceId = introduction.ReadStdString("vmInstanceId"),
                    .vmInstanceNumber = introduction.ReadInt32("vmInstanceNumber"),
                    .load = HypervisorLoadInfo::Read(introduction),
                    .simulController = introduction.ReadBoolean("simulController")});
  // Released before other parts are called, since the mutex is not recursive and a call back into
  // the grid would deadlock.
  lock.unlock();

  // From here on the connection is no longer anonymous, so LinkHandshake turns down a second
  // introduction on it.
  connection.SetIdentity(makeClientId(id, kHypervisorClientNumber), UniqueName::From(introduction),
                         parts_.core.engine.GetUid());
  // The link table keeps the address after the entry has gone, which lets RemovePeer tell an
  // unwanted loss from an intended one.
  links_.AddLink(address);
  const std::string event = "New connection to hypervisor " + address.ToString();
  Log::qzHypervisorInfoAdd(event);
  parts_.monitoring.RecordHypervisorEvent(event);
  return id;
}

void HypervisorGrid::RemovePeer(const Client& connection) {
  std::unique_lock lock(mutex_);
  // The search skips entry 0, so our own entry cannot be erased. Otherwise a linked hypervisor
  // would move to index 0 and be taken for this one.
  const auto peer = std::ranges::find(peers_.begin() + 1, peers_.end(), connection, &GridPeer::connection);
  if (peer == peers_.end()) return;
  // Copied first, because the erase destroys the entry or overwrites it with the next one.
  const HypervisorAddress address = peer->address;
  peers_.erase(peer);
  lock.unlock();

  // Decides only the wording of the event: the link table itself is left as it is.
  const bool wanted = links_.Contains(address) && !links_.IsStopped(address);
  const std::string event =
      (wanted ? "UNWANTED DISCONNECTION from hypervisor " : "DISCONNECTED from hypervisor ") +
      address.ToString();
  Log::qzHypervisorInfoRemove(event);
  parts_.monitoring.RecordHypervisorEvent(event);
}

bool HypervisorGrid::HandlePeerInfos(const Client& connection, const JSON::JIStream& message) {
  const std::lock_guard lock(mutex_);
  GridPeer* peer = findBy(peers_, &GridPeer::connection, connection);
  if (!peer) return false;
  peer->load = HypervisorLoadInfo::Read(message);
  peer->probes = JSON::JOStream(message.ReadObject("probes"));
  // Unlike the load and the probes, which are replaced each time, the list stays as it was when
  // the message has none. A list that is present but empty clears it.
  if (message.Exist("monitoringUsers")) peer->monitoringUsers = message.ReadStdStrings("monitoringUsers");
  return true;
}

void HypervisorGrid::CheckResponsiveness(double now) {
  // Works on a copied list, so pinging and publishing run without the lock. A hypervisor removed
  // in the meantime is no longer found by its id, and SetResponsive returns false for it.
  for (const auto& [id, connection] : ListReceivers(everyone)) {
    // Silent ones are pinged as well, which gives them a chance to be heard again and marked
    // responsive by a later call.
    connection.Interrupt();
    const double lastHeard = connection.GetLastActivityTime();
    // A connection with no recorded activity counts as not silent. With `now` at 1000, a last time
    // of 880 gives 120 seconds and a report, while 0 gives no silence at all.
    const double silence = lastHeard > 0 ? now - lastHeard : 0;
    const bool responsive = silence < kMaxSilenceInSeconds;
    // Only a change is published, so a long silence makes one message when it is noticed and one
    // when it ends.
    if (SetResponsive(id, responsive)) {
      const std::string name = AddressById(id).ToString();
      parts_.core.errors.PublishError(responsive
                                          ? fmt::format("Hypervisor {} is responsive again", name)
                                          : fmt::format("Hypervisor {} is not responding since {} seconds",
                                                        name, static_cast<int32_t>(silence)));
    }
    // Repeated on each check while the silence lasts, not just on the change, so that requests
    // begun since the last check are given up too.
    if (!responsive) parts_.core.engine.CancelPendingAnswers(connection);
  }
}

bool HypervisorGrid::SetResponsive(uint32_t id, bool responsive) {
  const std::lock_guard lock(mutex_);
  GridPeer* peer = findBy(peers_, &GridPeer::id, id);
  // The exchange stores the new value and yields the old one: going from true to false returns
  // true, and setting false again returns false. An unknown id also gives false.
  return peer && std::exchange(peer->responsive, responsive) != responsive;
}

void HypervisorGrid::WriteKnownLinks(JSON::JOStream& out) const {
  const std::lock_guard lock(mutex_);
  std::vector<JSON::JOStream> known;
  for (const GridPeer& peer : peers_) {
    // Entry 0 is not skipped, so our own address is among the known links that others receive.
    if (!links_.IsStopped(peer.address)) known.push_back(toJson(peer.address));
  }
  out.Add("knownLinks", known).Add("stoppedLinks", links_.WriteStopped());
}

// Look-ups.

bool HypervisorGrid::IsLinked(const Client& connection) const {
  const std::lock_guard lock(mutex_);
  const GridPeer* peer = findBy(peers_, &GridPeer::connection, connection);
  // The local client is in the table too, but it is no link.
  return peer && !peer->IsOwn();
}

GridPeer HypervisorGrid::OwnPeer() const {
  const std::lock_guard lock(mutex_);
  // Index 0 exists at any time: the constructor fills it and RemovePeer cannot reach it.
  return peers_[0];
}

std::optional<GridPeer> HypervisorGrid::FindPeerByUuid(const NodeUid& uid) const {
  const std::lock_guard lock(mutex_);
  // The uuid sits inside the address, where a pointer to a member of GridPeer does not reach,
  // hence the lambda.
  return copyOf(findBy(
      peers_, [](const GridPeer& peer) { return peer.address.uuid; }, uid));
}

std::optional<GridPeer> HypervisorGrid::FindPeerByVmInstanceId(std::string_view vmInstanceId) const {
  const std::lock_guard lock(mutex_);
  // The first match wins. An empty id matches the first entry that has none itself.
  return copyOf(findBy(peers_, &GridPeer::vmInstanceId, vmInstanceId));
}

Client HypervisorGrid::FindNodeId(const HypervisorAddress& address) const {
  const std::lock_guard lock(mutex_);
  const GridPeer* peer = findBy(peers_, &GridPeer::address, address);
  return peer ? peer->connection : Client();
}

HypervisorAddress HypervisorGrid::AddressById(uint32_t id) const {
  const std::lock_guard lock(mutex_);
  const GridPeer* peer = findBy(peers_, &GridPeer::id, id);
  return peer ? peer->address : HypervisorAddress();
}

uint32_t HypervisorGrid::IdByHostAndPort(std::string_view host, uint32_t port) const {
  const std::lock_guard lock(mutex_);
  // Compares host and port only, as the messages read by ReadHypervisorInfo carry no uuid. The
  // host must be spelled exactly as in the entry.
  const auto peer = std::ranges::find_if(peers_, [&](const GridPeer& each) {
    return each.address.port == port && each.address.hostname == host;
  });
  // Zero would not do for "not found", because it is the number of this hypervisor.
  return peer == peers_.end() ? kUnknownId : peer->id;
}

int32_t HypervisorGrid::CountHypervisors(std::string_view group) const {
  const std::lock_guard lock(mutex_);
  // Silent hypervisors count as well. With groups a, a and b in the table, "a" gives 2 and an
  // empty group gives 3.
  return static_cast<int32_t>(std::ranges::count_if(
      peers_, [&](const GridPeer& peer) { return group.empty() || peer.group == group; }));
}

void HypervisorGrid::WriteHypervisorInfo(ClientId id, JSON::JOStream& out) const {
  // Each hypervisor numbers the others by itself, so number 2 here may be number 5 elsewhere. Host
  // and port mean the same everywhere, which is why they replace the number.
  const HypervisorAddress home = AddressById(clientIdHypervisor(id));
  out.Add("id", clientIdNumber(id)).Add("hostname", home.hostname).Add("port", home.port);
}

ClientId HypervisorGrid::ReadHypervisorInfo(const JSON::JIStream& info) const {
  // An unknown host or port does not fail: the result then carries kUnknownId as its hypervisor,
  // and callers must expect that.
  return makeClientId(IdByHostAndPort(info.ReadStringView("hostname"), info.ReadUint32("port")),
                      info.ReadInt32("id"));
}

// Loads.

void HypervisorGrid::AddNodeCount(ClientId node, int32_t delta) {
  const std::lock_guard lock(mutex_);
  // The count lies beside the load record, so a new record from HandlePeerInfos does not reset it.
  // A node of an unknown hypervisor changes nothing.
  if (GridPeer* peer = findBy(peers_, &GridPeer::id, clientIdHypervisor(node))) peer->nodeCount += delta;
}

void HypervisorGrid::SetOwnLoad(const HypervisorLoadInfo& load) {
  const std::lock_guard lock(mutex_);
  peers_[0].load = load;
}

void HypervisorGrid::SetOwnProbes(const JSON::JOStream& probes) {
  const std::lock_guard lock(mutex_);
  peers_[0].probes = probes;
}

void HypervisorGrid::WriteProbes(JSON::JOStream& out) const {
  const std::lock_guard lock(mutex_);
  // The load fields go to the top level of the message and the probes into an object of their own,
  // which is where HandlePeerInfos looks for them on the other side.
  peers_[0].load.Write(out);
  out.Add("probes", peers_[0].probes);
}

std::vector<JSON::JOStream> HypervisorGrid::WritePeers() const {
  const std::lock_guard lock(mutex_);
  std::vector<JSON::JOStream> objects;
  for (const GridPeer& peer : peers_) {
    if (peer.IsOwn()) continue;
    objects.push_back(toJson(peer.address).Add("group", peer.group).Add("id", peer.id));
    addIfSet(objects.back(), "simulController", peer.simulController);
  }
  return objects;
}

void HypervisorGrid::WriteLoadReport(JSON::JOStream& out, int32_t vmInitialCount,
                                     bool anyVmMayScaleIn) const {
  const std::lock_guard lock(mutex_);
  // The report is built from the entries of the table themselves, so the lock has to cover the
  // whole call.
  writeLoadReport(peers_, vmInitialCount, anyVmMayScaleIn, out);
}

uint32_t HypervisorGrid::ChooseHypervisor(const AutoScalingStrategy& strategy, const LoadLevels& levels,
                                          const VisitCounters& visited, MemoryEstimate estimate,
                                          PoolLoadLimit& ownLimit) {
  const std::lock_guard lock(mutex_);
  std::vector<const GridPeer*> candidates;
  for (const GridPeer& peer : peers_) {
    // Going through the table in order keeps our own entry first among the candidates, as
    // chooseAmong requires for settling ties.
    if (peer.responsive && !peer.simulController && !visited.IsMarked(peer.address))
      candidates.push_back(&peer);
  }
  // chooseAmong needs at least one candidate. `ownLimit` stays untouched on this path.
  if (candidates.empty()) return kUnknownId;
  // The result refers to an entry of the table, so its id is read before the lock ends. The lock
  // also guards random_, which other calls share.
  return chooseAmong(candidates, strategy, levels, estimate, random_, ownLimit).id;
}

std::vector<GridPeer> HypervisorGrid::ListOutdatedVmInstances(std::string_view group,
                                                              std::string_view podDefVersion) {
  const std::lock_guard lock(mutex_);
  std::vector<GridPeer> outdated;
  std::ranges::copy_if(peers_, std::back_inserter(outdated), [&](const GridPeer& peer) {
    // An empty group selects nothing here, whereas CountHypervisors takes it for all groups. Our
    // own entry can be in the result.
    return !group.empty() && peer.group == group && peer.load.podDefVersion != podDefVersion;
  });
  std::shuffle(outdated.begin(), outdated.end(), random_);
  return outdated;
}

// Monitoring users.

void HypervisorGrid::AddMonitoringUsers(const std::vector<std::string>& users) {
  const std::lock_guard lock(mutex_);
  // Duplicates are not filtered out. One removal still suffices, since it erases every equal copy.
  std::ranges::copy(users, std::back_inserter(peers_[0].monitoringUsers));
}

void HypervisorGrid::RemoveMonitoringUsers(const std::vector<std::string>& users) {
  const std::lock_guard lock(mutex_);
  // Compares the text of the entries and does not match patterns: removing a name leaves a wider
  // pattern that covers it.
  for (const std::string& user : users) std::erase(peers_[0].monitoringUsers, user);
  // Every hypervisor admits the users of every list it holds, so a removal that stayed here would leave the
  // user watching the whole grid from any linked one.
  monitoringUsersChanged_ = true;
}

void HypervisorGrid::AnnounceMonitoringUsers() {
  const std::lock_guard lock(mutex_);
  monitoringUsersChanged_ = true;
}

bool HypervisorGrid::IsMonitoringUser(std::string_view user) const {
  // The matcher takes zero-terminated strings, which a string_view does not promise, hence the
  // copy.
  const std::string name(user);
  const auto matchesName = [&](const std::string& pattern) { return match(pattern.c_str(), name.c_str()); };
  const std::lock_guard lock(mutex_);
  // The lists of linked hypervisors count as much as ours. Such a list goes away with its entry
  // when the link ends.
  return std::ranges::any_of(
      peers_, [&](const GridPeer& peer) { return std::ranges::any_of(peer.monitoringUsers, matchesName); });
}

void HypervisorGrid::WriteMonitoringUsers(JSON::JOStream& out) const {
  const std::lock_guard lock(mutex_);
  out.Add("monitoringUsers", peers_[0].monitoringUsers);
}

bool HypervisorGrid::TakeMonitoringUsersChanged() {
  const std::lock_guard lock(mutex_);
  // Reading and clearing are one step under the lock, so an announcement cannot slip in between
  // and be lost. Two announcements before a call yield a single true.
  return std::exchange(monitoringUsersChanged_, false);
}

// Sending.

template <typename Predicate>
std::vector<HypervisorGrid::Receiver> HypervisorGrid::ListReceivers(Predicate accept) const {
  const std::lock_guard lock(mutex_);
  std::vector<Receiver> receivers;
  for (const GridPeer& peer : peers_) {
    // The predicate runs under the lock and must not call the grid. Copying the connection lets
    // the caller send after the lock is released, even if the entry is erased meanwhile.
    if (!peer.IsOwn() && accept(peer)) receivers.push_back({peer.id, peer.connection});
  }
  return receivers;
}

void HypervisorGrid::SendToEach(const std::vector<Receiver>& receivers, JSON::JOStream message) const {
  // One copy of the message serves all receivers, with "distantId" set for each in turn just
  // before it is sent.
  for (const auto& [id, connection] : receivers) parts_.core.Send(connection, message.Add("distantId", id));
}

void HypervisorGrid::SendRequest(const Receiver& receiver, Multiplexer& multiplexer,
                                 JSON::JOStream& message) const {
  // Changes the caller's message in place, which is why the public senders take theirs by value.
  multiplexer.SendText(NodeId(parts_.core.engine, receiver.connection),
                       message.Add("distantId", receiver.id).ToMessage());
}

void HypervisorGrid::SendToAll(JSON::JOStream message) {
  SendToEach(ListReceivers(everyone), std::move(message));
}

bool HypervisorGrid::SendToGroup(JSON::JOStream message, std::string_view group) {
  const auto members = ListReceivers([&](const GridPeer& peer) { return peer.group == group; });
  SendToEach(members, std::move(message));
  // Tells that there was somebody to send to, not that the message arrived. A group with only this
  // hypervisor in it gives false.
  return !members.empty();
}

void HypervisorGrid::MultiplexToResponsive(Multiplexer& multiplexer, JSON::JOStream message) {
  // Leaving out the silent ones keeps the multiplexer from waiting for them. If one falls silent
  // later, CheckResponsiveness cancels its pending answers.
  for (const Receiver& receiver : ListReceivers(std::mem_fn(&GridPeer::responsive))) {
    SendRequest(receiver, multiplexer, message);
  }
}

void HypervisorGrid::SendToOrigin(const JSON::JOStream& message, const TraceContext& trace) const {
  const HypervisorAddress origin = readAddress(JSON::JIStream(message).ReadObject("origin"));
  // Our own messages are posted to the core directly, without going through a connection of the
  // table.
  if (origin == parts_.core.ownAddress) return parts_.core.Post(message, trace);
  parts_.core.Send(FindNodeId(origin), message, trace);
}

void HypervisorGrid::SendToPeer(const GridPeer& peer, Multiplexer& multiplexer, JSON::JOStream message) {
  // `peer` is a copy, so its flag is as old as the look-up that made it. For a silent hypervisor
  // or ourselves nothing is sent, and the multiplexer gets no request to wait for.
  if (peer.responsive && !peer.IsOwn()) SendRequest({peer.id, peer.connection}, multiplexer, message);
}

}  // namespace QZ
