#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <qz/engine/channel.h>
#include <qz/engine/interruption.h>

#include "engine/request_target.h"

namespace QZ {

/// What the copies of one `Interruption` share.
class InterruptionImpl {
 public:
  explicit InterruptionImpl(bool chained) : chained_(chained) {}

  /// An interruption that fires with `owner`, and keeps its state when `owner` is gone.
  static Interruption CreateChained(ChannelImpl& owner);
  /// Null for `Interruption::none`.
  static InterruptionImpl* Of(const Interruption& interruption) { return interruption.impl_.get(); }

  /// Request `number` has gone to `target`. If the interruption has fired, the interrupt follows at once.
  void Arm(std::shared_ptr<RequestTarget> target, std::uint32_t number);
  /// Only a chained interruption may serve more than one request.
  bool IsArmedStandalone() const;

  ResultCode Interrupt();
  bool IsInterrupted() const { return interrupted_; }

 private:
  struct Request {
    std::shared_ptr<RequestTarget> target;
    std::uint32_t number;

    bool SendInterrupt() const;
  };

  const bool chained_;
  std::atomic<bool> interrupted_ = false;

  mutable std::mutex mutex_;
  bool armed_ = false;
  std::vector<Request> requests_;  ///< Those whose interrupt has not been sent.
};

}  // namespace QZ
