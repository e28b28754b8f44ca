#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "log/log_context_impl.h"
#include "logger/event_record.h"
#include "logger/logger_connection.h"

namespace QZ {

/// The log provider that turns each event into a record for a logger node. Raising an event never waits.
class LogContextNodeImpl final : public LogContextImpl {
 public:
  /// Without a connection its slots stay empty.
  explicit LogContextNodeImpl(std::unique_ptr<LoggerConnection> connection);
  ~LogContextNodeImpl() override;

  /// Makes such a context the default of the process.
  static void Install(std::unique_ptr<LoggerConnection> connection);

  void Flush() override;
  void Sync() override;
  void Finish() override;

 private:
  void LoadSymbols();
  EventHeader MakeHeader(LogLevel level, StringView provider, StringView eventName);

  template <class... Fields>
  void Write(LogLevel level, StringView provider, StringView eventName, const Fields&... fields);

  std::unique_ptr<LoggerConnection> connection_;
  const std::string hostName_;
  const std::int32_t pid_;
  /// Wraps after 255.
  std::atomic<std::uint8_t> sequenceNumber_ = 0;
};

}  // namespace QZ
