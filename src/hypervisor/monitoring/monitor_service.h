#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "hypervisor/monitoring/binary_records.h"
#include "hypervisor/monitoring/traffic_record_file.h"

namespace QZ {

struct HypervisorCore;

/// Runs the monitor node for as long as somebody, or the record file, wants the traffic of the nodes, and
/// hands its records to the subscribers. Compute thread only, except where a member says otherwise.
class MonitorService {
 public:
  MonitorService(HypervisorCore& core, const NodeGraph& graph, const HypervisorGrid& grid);
  /// Stops the node and writes the record file.
  ~MonitorService();

  /// Collects messages for the record file from now on, and so keeps the node to the end.
  void StartRecording();

  /// `subscriber` is a client of this hypervisor or of a linked one. True when the nodes have to be told to
  /// record, because there was no subscriber or no monitor node.
  bool AddMonitor(ClientId subscriber);
  /// True when the node has been stopped for want of subscribers.
  bool RemoveMonitor(ClientId subscriber);

  /// Safe from any thread.
  bool HasSubscribers() const;
  bool HasNode() const;
  /// Safe from any thread.
  bool IsSubscribed(ClientId subscriber) const;

  enum class Reach { kGrid, kLocalOnly };
  /// Sends a binary record to each local subscriber, and once to each linked hypervisor that has some. A
  /// target whose connection cannot take more yet is left out: live records are not worth more than its
  /// connection, nor than the answers to its own requests. Safe from any thread.
  void SendToMonitors(const Binary& record, Reach reach) const;
  /// Safe from any thread.
  void RecordHypervisorEvent(std::string_view text, ResultCode result) const;

 private:
  class MonitorNode;

  void StartNode();
  /// Tells the operator, once for each target, that records have been dropped for it.
  void NoteDropped(ClientId target) const;

  HypervisorCore& core_;
  const BinaryRecords records_;
  /// Made before the node starts, and filled by the node's thread.
  std::optional<TrafficRecordFile> file_;

  mutable std::mutex subscribersMutex_;
  std::set<ClientId> subscribers_;
  /// The targets for which records have been dropped since they subscribed.
  mutable std::set<ClientId> dropping_;

  std::unique_ptr<MonitorNode> node_;
};

}  // namespace QZ
