#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <qz/core/export.h>
#include <qz/logger/logger_node_settings.h>
#include <qz/node/node.h>

namespace QZ {

/// The node "qz.local.logger": it appends one text line to a log file for each event that it receives.
///
/// Start it like any other node. Lines are buffered, and reach their file when the buffer is full, once every
/// flush period, on any text message (which is how `LoggerLib::Sync` asks) and when the node is destroyed.
/// A file that cannot be opened is reported on standard error; errors of writing are not.
class QZ_API LoggerNode : public Node {
 public:
  explicit LoggerNode(const LoggerNodeSettings& settings);
  /// The arguments after `settings` are those of `LoggerNodeSettings`.
  LoggerNode(const NodeSettings& settings, LogLevel level, double flushPeriodInSeconds, int bufferSize,
             const std::unordered_map<std::string, std::vector<std::string>>& files);
  ~LoggerNode() override;

  /// kFail for a record that is malformed or has no file; nothing is written then.
  ResultCode OnBinary(const Binary& record, Channel& channel) override;
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override;

 protected:
  /// Writes the line of one event to the file numbered `output`. `timestamp` counts nanoseconds since 1970.
  virtual void Log(int output, std::uint64_t timestamp, const std::string& hostName, int level,
                   const std::string& provider, const std::string& eventName, int sequenceNumber, int cpuId,
                   const std::string& processName, int pid, int tid, const std::string& fields);

 private:
  struct State;

  void ScheduleFlush();

  const std::unique_ptr<State> state_;
};

}  // namespace QZ
