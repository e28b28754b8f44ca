/*
 * Collects the traffic records of the nodes and passes them to monitoring clients, and to a file
 * while recording. An inner node receives each record on its own thread, joins it with its message
 * copy, has it encoded and gives it to SendToMonitors. The node runs only while there are
 * subscribers or a recording. The subscriber sets are shared with that thread and guarded by a
 * mutex, which must not be held while the node is joined.
 */
#include "hypervisor/monitoring/monitor_service.h"

#include <fmt/format.h>

#include <unordered_map>

#include <qz/core/json/jistream.h>

#include "engine/engine.h"
#include "engine/outputs.h"
#include "hypervisor/hypervisor_core.h"
#include "node/context_impl.h"
#include "node/library_node.h"

namespace QZ {

/// Receives the recorders' JSON records, and pairs each sent or received one with the copy that follows it.
class MonitorService::MonitorNode final : public LibraryNode {
 public:
  explicit MonitorNode(MonitorService& service) : LibraryNode(std::string(kMonitorPool)), service_(service) {}
  // Joins here, while this class's handlers and the pending records still exist; the base
  // destructor would be too late.
  ~MonitorNode() override { StopAndJoin(); }

  using LibraryNode::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    JSON::JIStream record;
    if (!record.Parse(text) || record.ReadStringView("_") == "setPool") return kNothingDone;

    const ClientId reporter = channel.GetId().GetClientId();
    const TrafficRecordType type = typeOfRecord(record);
    if (type == TrafficRecordType::kSent || type == TrafficRecordType::kReceived) {
      // One record waits for each reporter, so a newer one replaces a record whose copy never
      // came.
      pending_[reporter] = std::move(record);
    } else {
      Publish(reporter, record, {});
    }
    return kOk;
  }

  ResultCode OnBinary(const Binary& copy, Channel& channel) override {
    // Extracting the record makes sure that it is used once; a copy without a waiting record is
    // ignored.
    const auto pending = pending_.extract(channel.GetId().GetClientId());
    if (!pending) return kNothingDone;
    // The file gets the JSON record and its copy whether or not anybody subscribes.
    if (service_.file_) service_.file_->Record(pending.key(), pending.mapped(), copy);
    Publish(pending.key(), pending.mapped(), copy);
    return kOk;
  }

  void OnNodeDisconnect(const ChannelId& peer) override { pending_.erase(peer.GetClientId()); }
  /// What the nodes do during a delayed stop is still of interest.
  void OnHypervisorStopping(const StoppingInfos&) override {}

 private:
  void Publish(ClientId reporter, const JSON::JIStream& record, const Binary& copy) const {
    if (!service_.HasSubscribers()) return;
    service_.SendToMonitors(service_.records_.Encode(reporter, record, copy), Reach::kGrid);
  }

  MonitorService& service_;
  std::unordered_map<ClientId, JSON::JIStream> pending_;
};

MonitorService::MonitorService(HypervisorCore& core, const NodeGraph& graph, const HypervisorGrid& grid)
    : core_(core), records_(graph, grid) {}

// The node goes first, because its handlers write to the file; after the join the file is complete
// and can be saved.
MonitorService::~MonitorService() {
  node_.reset();
  if (file_ && !file_->Write()) {
    core_.context.PublishError("The hypervisor can't write the record file '" + file_->GetPath() + "'");
  }
}

void MonitorService::StartRecording() {
  // The running node reads `file_` from its own thread, so it is joined before the file is
  // replaced.
  node_.reset();
  file_.emplace();
  StartNode();
}

// Returns true when monitoring was not in progress before, which includes a node that had stopped
// while subscribers remained.
bool MonitorService::AddMonitor(ClientId subscriber) {
  const bool wasServing = HasSubscribers() && HasNode();
  {
    const std::lock_guard lock(subscribersMutex_);
    subscribers_.insert(subscriber);
  }
  if (!HasNode()) StartNode();
  return !wasServing;
}

bool MonitorService::RemoveMonitor(ClientId subscriber) {
  {
    const std::lock_guard lock(subscribersMutex_);
    subscribers_.erase(subscriber);
    dropping_.erase(subscriber);
  }
  if (!node_ || file_ || HasSubscribers()) return false;
  // This joins the node, whose handlers take the subscribers' lock and the graph's.
  node_.reset();
  return true;
}

bool MonitorService::HasSubscribers() const {
  const std::lock_guard lock(subscribersMutex_);
  return !subscribers_.empty();
}

bool MonitorService::IsSubscribed(ClientId subscriber) const {
  const std::lock_guard lock(subscribersMutex_);
  return subscribers_.contains(subscriber);
}

bool MonitorService::HasNode() const { return node_ && !node_->IsStopped(); }

void MonitorService::StartNode() {
  node_.reset();
  node_ = std::make_unique<MonitorNode>(*this);
  // After a failed start the pointer is null, so HasNode is false and the next AddMonitor tries
  // again.
  if (failed(node_->Start(core_.context))) node_.reset();
}

// A linked hypervisor gets each record once, however many of its clients subscribe. With
// subscribers 0:5, 3:7 and 3:9 and the whole grid in reach, the targets are client 0:5 and
// hypervisor 3. They are gathered first so that the lock is free while sending, since NoteDropped
// takes it too.
void MonitorService::SendToMonitors(const Binary& record, Reach reach) const {
  std::set<ClientId> targets;
  {
    const std::lock_guard lock(subscribersMutex_);
    for (const ClientId subscriber : subscribers_) {
      const uint32_t hypervisor = clientIdHypervisor(subscriber);
      if (hypervisor == 0) {
        targets.insert(subscriber);
      } else if (reach == Reach::kGrid) {
        targets.insert(makeClientId(hypervisor, kHypervisorClientNumber));
      }
    }
  }
  for (const ClientId target : targets) {
    const Client client = core_.engine.FindClient(target);
    if (!client.IsIdentified()) continue;
    // A target that still has unsent output misses this record, which keeps a slow reader from
    // piling up memory here.
    if (Outputs::GetBacklogCost(client) > 0) {
      NoteDropped(target);
      continue;
    }
    const HeaderType type = client.IsHypervisor() ? HeaderType::kMessage : HeaderType::kAnswer;
    core_.engine.QueueOutgoing(client, HeaderWord::Make(true, type), record);
  }
}

void MonitorService::NoteDropped(ClientId target) const {
  {
    const std::lock_guard lock(subscribersMutex_);
    // Reports a target the first time only. RemoveMonitor forgets it, so a client that subscribes
    // again can be reported again.
    if (!dropping_.insert(target).second) return;
  }
  core_.errors.PublishError(
      fmt::format("The hypervisor drops the traffic records that monitoring client {}:{} does not read as "
                  "fast as they come",
                  clientIdHypervisor(target), clientIdNumber(target)));
}

void MonitorService::RecordHypervisorEvent(std::string_view text, ResultCode result) const {
  if (HasSubscribers()) SendToMonitors(records_.EncodeHypervisorEvent(text, result), Reach::kGrid);
}

}  // namespace QZ
