/*
 * Hands messages straight to another engine, so nothing is queued here and `Receive` only tells
 * whether the connection is lost. The mutex guards `target_` and `watch_`; the target is copied or
 * swapped out under it and used after it is released. Closing schedules the other side's watch, so
 * that its loop looks again.
 */
#include "engine/shared_buffer_output.h"

#include <utility>

#include "engine/engine.h"

namespace QZ {

void SharedBufferOutput::Attach(Engine& target, Client targetClient) {
  const std::lock_guard lock(mutex_);
  target_ = std::make_shared<Target>(Target{target.weak_from_this(), std::move(targetClient)});
}

std::shared_ptr<const SharedBufferOutput::Target> SharedBufferOutput::GetTarget() {
  const std::lock_guard lock(mutex_);
  return target_;
}

Output::SendResult SharedBufferOutput::Send(std::span<QueuedMessage> messages) {
  const auto target = GetTarget();
  const std::shared_ptr<Engine> engine = target ? target->engine.lock() : nullptr;
  if (engine && !target->client.IsClosing()) engine->PushReceived(target->client, messages, nullptr);
  // Messages count as taken even when the engine is gone or the client is closing: they are
  // dropped, not kept for another try.
  return {.taken = messages.size()};
}

Output::Reception SharedBufferOutput::Receive(std::vector<QueuedMessage>&, bool, double) {
  const auto target = GetTarget();
  return target && !target->client.IsClosing() ? Reception::kNothing : Reception::kLost;
}

void SharedBufferOutput::Close() {
  std::shared_ptr<const Target> target;
  {
    // Only the swap is locked: two sides closing at once would otherwise each wait for the other's
    // mutex.
    const std::lock_guard lock(mutex_);
    target.swap(target_);
  }
  if (!target) return;
  if (const auto other = std::dynamic_pointer_cast<SharedBufferOutput>(target->client.GetTransport())) {
    other->OnOtherSideClosed();
  }
}

void SharedBufferOutput::OnOtherSideClosed() {
  const std::lock_guard lock(mutex_);
  watch_.Schedule();
}

void SharedBufferOutput::AttachToSet(const Watch& watch) {
  const std::lock_guard lock(mutex_);
  watch_ = watch;
  watch_.Schedule();  // The other side may have closed already.
}

}  // namespace QZ
