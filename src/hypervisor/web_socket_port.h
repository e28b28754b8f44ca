#pragma once

#include <cstdint>

#include <qz/core/result_code.h>

namespace QZ {

struct HypervisorCore;

/// The hypervisor's optional WebSocket listener.
class WebSocketPort {
 public:
  explicit WebSocketPort(HypervisorCore& core) : core_(core) {}

  /// Opens the first free port that the settings allow and stores it in their `webSocketPort`.
  /// `kNothingDone` when it listens already; `kFail`, reported, when no port can be opened.
  ResultCode ListenOnWebSocket(uint32_t& port);
  bool IsListening() const { return listening_; }

 private:
  HypervisorCore& core_;
  bool listening_ = false;
};

}  // namespace QZ
