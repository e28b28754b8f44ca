#pragma once

#include <memory>

namespace QZ {

class LoggerNode;
struct HypervisorCore;

/// The logger node that the hypervisor runs when its settings have a "logger" section.
class HostedLogger {
 public:
  explicit HostedLogger(HypervisorCore& core);
  /// Finishes this process's own log, if it goes there, and stops the node.
  ~HostedLogger();

  /// Starts the node, and sends this process's events to it when that is the chosen log provider.
  void Start();

 private:
  HypervisorCore& core_;
  std::unique_ptr<LoggerNode> node_;
  bool ownsProcessLog_ = false;
};

}  // namespace QZ
