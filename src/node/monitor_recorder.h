#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/traffic_recorder.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class NodeIdImpl;
class Selections;

/// Reports a node's traffic to the monitor node of its hypervisor, one JSON record for each event. It is
/// active from `Connect` until that node goes away; records wait while it is being selected.
class MonitorRecorder final : public TrafficRecorder {
 public:
  explicit MonitorRecorder(Selections& selections) : selections_(selections) {}

  /// The hypervisor wants the node's traffic from now on. Called on the compute thread, perhaps repeatedly.
  void Connect();
  bool IsActive() const override;

  void RecordSent(const Client& peer, std::uint64_t& header, const Binary& payload) override;
  void RecordReceived(const Client& peer, std::uint64_t& header, const Binary& payload) override;
  void RecordHandlingStart(const Client& peer, std::uint64_t header) override;
  void RecordHandlingEnd(const Client& peer, std::uint64_t header, ResultCode result) override;
  /// Called from any thread, only while the recorder is active.
  void RecordEvent(std::string_view message, ResultCode result);
  void RecordCompressedSize(std::size_t size, std::int32_t messageNumber) override;

 private:
  void OnMonitorClosed();
  /// Null unless the monitor is pending or connected.
  std::shared_ptr<NodeIdImpl> GetOpenMonitor() const;
  void Send(const JSON::JOStream& record);
  void SendWithCopy(const JSON::JOStream& record, const Binary& payload);

  Selections& selections_;
  /// `Connect` came while a monitor was open, which may have been about to give way to a new one.
  bool reconnectWanted_ = false;
  std::atomic<std::uint32_t> counter_ = 0;
  /// Spares a node that nobody monitors the lock.
  std::atomic<bool> selected_ = false;

  mutable std::mutex monitorMutex_;
  /// Its pool owns it: the id keeps the engine alive, and the engine this recorder.
  std::weak_ptr<NodeIdImpl> monitor_;
  /// Keeps other records from coming between a record and its copy.
  std::mutex streamMutex_;
};

}  // namespace QZ
