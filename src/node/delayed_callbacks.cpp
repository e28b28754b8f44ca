#include "node/delayed_callbacks.h"

#include <atomic>
#include <utility>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

#include "engine/engine.h"

namespace QZ {

std::uint64_t DelayedCallbacks::ScheduleCallback(std::function<void()> callback, double delayInSeconds) {
  static std::atomic<std::uint64_t> lastId = 0;
  const std::uint64_t id = ++lastId;
  {
    const std::lock_guard lock(mutex_);
    callbacks_.emplace(id, std::move(callback));
  }
  engine_.PushDelayedMessageTo(id, JSON::JOStream().Add("_", "callback").Add("cbId", id),
                               getCurrentTime() + delayInSeconds);
  return id;
}

void DelayedCallbacks::ClearDelayedCallback(std::uint64_t id) {
  if (Take(id)) engine_.CancelDelayedMessage("callback", id);
}

void DelayedCallbacks::Fire(std::uint64_t id) {
  if (const std::function<void()> callback = Take(id)) callback();
}

std::function<void()> DelayedCallbacks::Take(std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  auto entry = callbacks_.extract(id);
  return entry ? std::move(entry.mapped()) : nullptr;
}

}  // namespace QZ
