#include "node/monitor_recorder.h"

#include <utility>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

#include "node/node_id_impl.h"
#include "node/selections.h"
#include "node/traffic_record_type.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

JSON::JOStream makeRecord(TrafficRecordType type) {
  JSON::JOStream record;
  record.Add("type", static_cast<int>(type));
  return record;
}

JSON::JOStream makeTimedRecord(TrafficRecordType type) {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  getCurrentTime(seconds, microseconds);
  JSON::JOStream record = makeRecord(type);
  record.Add("sec", seconds).Add("usec", microseconds);
  return record;
}

/// Names a numbered message by its peer and its number.
JSON::JOStream makeMessageRecord(TrafficRecordType type, const Client& peer, std::uint64_t header) {
  JSON::JOStream record = makeTimedRecord(type);
  peer.WriteId(record);
  record.Add("uniqueId", static_cast<std::int32_t>(HeaderWord::GetLongValue(header)));
  return record;
}

JSON::JOStream makeTransferRecord(TrafficRecordType type, const Client& peer, std::uint64_t header) {
  JSON::JOStream record = makeMessageRecord(type, peer, header);
  record.Add("headerType", static_cast<int>(HeaderWord::GetType(header)))
      .Add("isBinary", HeaderWord::IsBinary(header))
      .Add("eventId", HeaderWord::GetNumber(header));
  return record;
}

std::uint64_t numbered(std::uint64_t header, std::uint32_t number) {
  return HeaderWord::MakeLong(header - HeaderWord::GetLongValue(header), number);
}

/// The sender may reuse memory that it has only lent once its peer has answered, which can be before the
/// monitor is even connected.
Binary copyOf(const Binary& payload) {
  Binary copy = Binary::Allocate(payload.GetSize());
  if (!copy.Empty()) payload.CopyTo(copy.GetWritableData());
  return copy;
}

}  // namespace

void MonitorRecorder::Connect() {
  reconnectWanted_ = IsActive();
  if (reconnectWanted_) return;
  const std::shared_ptr<NodePoolImpl> pool = selections_.GetOrCreatePool(kMonitorPool);
  if (!pool) return;

  NodeId monitor;
  monitor.OnStatusChange([this](const NodeId& id, const StringView&) {
    if (id.GetStatus() == Status::kClosed) OnMonitorClosed();
  });
  if (failed(selections_.Select(*pool, monitor, {.criterion = Criterion::OnlyMyHypervisor()}))) return;
  monitor.GetImpl()->ExemptFromRecording();

  const std::lock_guard lock(monitorMutex_);
  monitor_ = monitor.GetImpl();
  selected_ = true;
}

void MonitorRecorder::OnMonitorClosed() {
  if (IsActive()) return;  // Its successor has been selected already.
  selected_ = false;
  if (std::exchange(reconnectWanted_, false)) Connect();
}

bool MonitorRecorder::IsActive() const { return selected_ && GetOpenMonitor() != nullptr; }

void MonitorRecorder::RecordSent(const Client& peer, std::uint64_t& header, const Binary& payload) {
  header = numbered(header, ++counter_);
  JSON::JOStream record = makeTransferRecord(TrafficRecordType::kSent, peer, header);
  if (const auto pool = NodePoolImpl::Of(peer)) record.Add("pool", pool->GetName());
  SendWithCopy(record, payload);
}

void MonitorRecorder::RecordReceived(const Client& peer, std::uint64_t& header, const Binary& payload) {
  // A negative number tells that the sender does not record.
  if (!HeaderWord::IsLong(header)) header = numbered(header, -++counter_);
  JSON::JOStream record = makeTransferRecord(TrafficRecordType::kReceived, peer, header);
  SendWithCopy(record.Add("receptionSize", static_cast<std::uint32_t>(payload.GetReceptionSize())), payload);
}

void MonitorRecorder::RecordHandlingStart(const Client& peer, std::uint64_t header) {
  Send(makeMessageRecord(TrafficRecordType::kHandlingStart, peer, header));
}

void MonitorRecorder::RecordHandlingEnd(const Client& peer, std::uint64_t header, ResultCode result) {
  Send(makeMessageRecord(TrafficRecordType::kHandlingEnd, peer, header).Add("hresult", result));
}

void MonitorRecorder::RecordEvent(std::string_view message, ResultCode result) {
  Send(makeTimedRecord(TrafficRecordType::kEvent).Add("message", message).Add("hresult", result));
}

void MonitorRecorder::RecordCompressedSize(std::size_t size, std::int32_t messageNumber) {
  Send(makeRecord(TrafficRecordType::kCompressedSize)
           .Add("uniqueId", messageNumber)
           .Add("compressedSize", static_cast<std::uint32_t>(size)));
}

std::shared_ptr<NodeIdImpl> MonitorRecorder::GetOpenMonitor() const {
  std::unique_lock lock(monitorMutex_);
  std::shared_ptr<NodeIdImpl> monitor = monitor_.lock();
  lock.unlock();
  return monitor && monitor->GetStatus() != Status::kClosed ? monitor : nullptr;
}

void MonitorRecorder::Send(const JSON::JOStream& record) {
  const std::shared_ptr<NodeIdImpl> monitor = GetOpenMonitor();
  if (!monitor) return;
  const Message text = record.ToMessage();
  const std::lock_guard lock(streamMutex_);
  monitor->Send(HeaderWord::Make(false), text, nullptr, TraceContext::none);
}

void MonitorRecorder::SendWithCopy(const JSON::JOStream& record, const Binary& payload) {
  const std::shared_ptr<NodeIdImpl> monitor = GetOpenMonitor();
  if (!monitor) return;
  const Message text = record.ToMessage();
  const Binary copy = copyOf(payload);
  const std::lock_guard lock(streamMutex_);
  monitor->Send(HeaderWord::Make(false), text, nullptr, TraceContext::none);
  monitor->Send(HeaderWord::Make(true), copy, nullptr, TraceContext::none);
}

}  // namespace QZ
