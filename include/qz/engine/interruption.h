#pragma once

#include <cstdint>
#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>

namespace QZ {

class InterruptionImpl;

/// Why a `Channel` counts as interrupted.
enum class InterruptReason : std::uint8_t {
  kNone = 0,
  kRequester = 1,  ///< The requester called `Interruption::Interrupt`.
  kStopping = 2,   ///< The node was asked to stop.
};

/// Cancels a request: pass it with the send and call `Interrupt` later, from any thread. The handler at the
/// other end then sees `Channel::IsInterrupted`; the request still ends only when that handler is done.
/// Copies share their state.
class QZ_API Interruption {
 public:
  /// "No interruption", for option records.
  static const Interruption none;

  Interruption();

  /// `kFail` when already interrupted, for `none`, or when the target is gone. Before the request has been
  /// sent it succeeds, and the interrupt follows the request.
  ResultCode Interrupt();
  bool IsInterrupted() const;

  /// True for copies of one interruption.
  bool operator==(const Interruption& other) const { return impl_ == other.impl_; }

 private:
  friend class InterruptionImpl;

  constexpr explicit Interruption(std::nullptr_t) {}
  explicit Interruption(std::shared_ptr<InterruptionImpl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<InterruptionImpl> impl_;
};

}  // namespace QZ
