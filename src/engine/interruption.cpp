/*
 * Sends an interrupt to the targets of armed requests, at most once for each. Arm and Interrupt
 * meet under one mutex: a request armed before the interrupt is stored and Interrupt sends for it,
 * while one armed later sends for itself, so neither order loses it.
 */
#include <utility>

#include <qz/core/binary.h>

#include "engine/channel_impl.h"
#include "engine/interruption_impl.h"
#include "transport/header_word.h"

namespace QZ {

constinit const Interruption Interruption::none{nullptr};

Interruption::Interruption() : impl_(std::make_shared<InterruptionImpl>(false)) {}

ResultCode Interruption::Interrupt() { return impl_ ? impl_->Interrupt() : kFail; }

bool Interruption::IsInterrupted() const { return impl_ && impl_->IsInterrupted(); }

Interruption InterruptionImpl::CreateChained(ChannelImpl& owner) {
  auto impl = std::make_shared<InterruptionImpl>(true);
  owner.AddChainedInterruption(impl);
  return Interruption(std::move(impl));
}

void InterruptionImpl::Arm(std::shared_ptr<RequestTarget> target, std::uint32_t number) {
  Request request{std::move(target), number};
  {
    const std::lock_guard lock(mutex_);
    armed_ = true;
    if (!interrupted_) return requests_.push_back(std::move(request));
  }
  // Reached only when the interruption has already fired. Sending happens outside the lock, here
  // and in Interrupt.
  request.SendInterrupt();
}

bool InterruptionImpl::IsArmedStandalone() const {
  const std::lock_guard lock(mutex_);
  return armed_ && !chained_;
}

ResultCode InterruptionImpl::Interrupt() {
  std::vector<Request> requests;
  {
    const std::lock_guard lock(mutex_);
    // The first call wins; a repeated one sends nothing and reports failure.
    if (interrupted_.exchange(true)) return kFail;
    requests.swap(requests_);
  }
  ResultCode result = kOk;
  for (const Request& request : requests) {
    // One failed send does not keep the others from being tried.
    if (!request.SendInterrupt()) result = kFail;
  }
  return result;
}

bool InterruptionImpl::Request::SendInterrupt() const {
  return target->Send(HeaderWord::Make(true, number, HeaderType::kInterrupt), Binary(), nullptr,
                      TraceContext::none);
}

}  // namespace QZ
