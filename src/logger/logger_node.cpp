#include <algorithm>
#include <utility>

#include <qz/logger/logger_node.h>
#include <qz/node/private_services.h>

#include "logger/event_text.h"
#include "logger/log_files.h"
#include "node/node_impl.h"

namespace QZ {
namespace {

NodeSettings ToNodeSettings(const LoggerNodeSettings& logger) {
  NodeSettings node;
  if (logger.inProcessConnection) node.AddConnectionType(ConnectionType::kInProcess);
  if (logger.sharedMemoryConnection)
    node.AddConnectionType(ConnectionType::kSharedMemory).SetShmSeed(logger.sharedMemorySeed);
  if (logger.socketConnection)
    node.AddConnectionType(ConnectionType::kSocket).SetSocketRange(logger.socketRange);
  if (logger.webSocketConnection)
    node.AddConnectionType(ConnectionType::kWebSocket).SetWebSocketRange(logger.webSocketRange);
  if (logger.onlyLocal) node.SetOnlyLocal();
  return node;
}

}  // namespace

/// Belongs to the compute thread while the node runs.
struct LoggerNode::State {
  bool FlushesEachEvent() const { return !(flushPeriodInSeconds > 0); }

  const LogLevel level;
  const double flushPeriodInSeconds;
  LogFiles files;
  LogLineFormatter formatter;
  /// The texts of the current event. They keep their memory from one event to the next.
  std::string hostName, provider, eventName, processName, fields;
};

LoggerNode::LoggerNode(const LoggerNodeSettings& settings)
    : LoggerNode(ToNodeSettings(settings), settings.level, settings.flushPeriodInSeconds, settings.bufferSize,
                 settings.files) {}

LoggerNode::LoggerNode(const NodeSettings& settings, LogLevel level, double flushPeriodInSeconds,
                       int bufferSize, const LogFileMap& files)
    : Node(*new NodeImpl(std::string(kLoggerPool), settings)),
      state_(new State{level, flushPeriodInSeconds, LogFiles(files, std::max(bufferSize, 0))}) {
  if (!state_->FlushesEachEvent()) ScheduleFlush();
}

LoggerNode::~LoggerNode() {
  Stop();
  NodeImpl::Of(*this).Join();
}

void LoggerNode::ScheduleFlush() {
  const auto flush = [this] {
    state_->files.FlushAll();
    if (!IsStopped()) ScheduleFlush();
  };
  PrivateServices::PushDelayedCallback(*this, flush, state_->flushPeriodInSeconds);
}

ResultCode LoggerNode::OnBinary(const Binary& record, Channel&) {
  if (record.Empty()) return kOk;  // A sender that waits for its earlier events to have been handled.

  State& state = *state_;
  BinaryReader reader(record);
  EventHeader header;
  if (!readEventHeaderUpToLevel(reader, header)) return kFail;
  if (header.level > static_cast<int>(state.level)) return kOk;
  if (!readEventHeaderAfterLevel(reader, header) || !std::in_range<std::int64_t>(header.timestamp))
    return kFail;

  const std::optional<int> output = state.files.FindOutput(header.provider);
  const EventConverter* converter = FindEventConverter(header.provider, header.eventName);
  if (!output || !converter || !renderEventFields(*converter, reader, state.fields)) return kFail;

  Log(*output, header.timestamp, state.hostName.assign(header.hostName.ToStd()), header.level,
      state.provider.assign(header.provider.ToStd()), state.eventName.assign(header.eventName.ToStd()),
      header.sequenceNumber, header.cpuId, state.processName.assign(header.processName.ToStd()), header.pid,
      header.tid, state.fields);
  if (state.FlushesEachEvent()) state.files.Flush(*output);
  return kOk;
}

ResultCode LoggerNode::OnText(const StringView&, Channel&) {
  state_->files.FlushAll();
  return kOk;
}

void LoggerNode::Log(int output, std::uint64_t timestamp, const std::string& hostName, int level,
                     const std::string& provider, const std::string& eventName, int sequenceNumber, int cpuId,
                     const std::string& processName, int pid, int tid, const std::string& fields) {
  const EventHeader header{timestamp,      hostName, level,       provider, eventName,
                           sequenceNumber, cpuId,    processName, pid,      tid};
  state_->files.Append(output, state_->formatter.Format(header, fields));
}

}  // namespace QZ
