#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <qz/log/log_provider.h>

namespace QZ {

/// How a logger node is reached, and what it writes where.
struct LoggerNodeSettings {
  /// The kinds of connection that the node accepts.
  bool inProcessConnection = false;
  bool sharedMemoryConnection = false;
  bool socketConnection = false;
  bool webSocketConnection = false;

  std::uint32_t sharedMemorySeed = 0;
  std::string socketRange = "0";
  std::string webSocketRange = "0";
  /// Listen for peers of this machine only.
  bool onlyLocal = true;

  /// The highest level that is written.
  LogLevel level = LogLevel::kInfo;
  /// Zero or less flushes after every event.
  double flushPeriodInSeconds = 5.0;
  /// Bytes buffered for each file.
  std::int32_t bufferSize = 16000;
  /// The path of each log file, and the providers whose events go to it.
  std::unordered_map<std::string, std::vector<std::string>> files;
};

}  // namespace QZ
