#include "engine/shm_spares.h"

#include <utility>

#include "platform/thread.h"

namespace QZ {

ShmSpares::~ShmSpares() {
  for (std::jthread& helper : helpers_) helper.request_stop();
  changed_.notify_all();
  helpers_.clear();
}

std::unique_ptr<Platform::SharedMemory> ShmSpares::Take() {
  {
    std::lock_guard lock(mutex_);
    lastTaken_ = Clock::now();
    if (helpers_.empty()) {
      for (std::size_t helper = 0; helper < kHelpers; ++helper) {
        helpers_.emplace_back([this](const std::stop_token& stop) { Help(stop); });
      }
    }
    changed_.notify_all();
    if (!ready_.empty()) {
      std::unique_ptr<Platform::SharedMemory> spare = std::move(ready_.back());
      ready_.pop_back();
      return spare;
    }
  }
  return Reserve();
}

std::size_t ShmSpares::CountReady() const {
  const std::lock_guard lock(mutex_);
  return ready_.size();
}

std::unique_ptr<Platform::SharedMemory> ShmSpares::ReserveSpare() const {
  const std::uint64_t free = Platform::SharedMemory::CountFreeBytes();
  return free / kHeadroom > size_ ? Reserve() : nullptr;
}

std::unique_ptr<Platform::SharedMemory> ShmSpares::Reserve() const {
  auto memory = std::make_unique<Platform::SharedMemory>();
  return memory->Reserve(size_) ? nullptr : std::move(memory);
}

bool ShmSpares::IsWanted(Clock::time_point now) const {
  return now - lastTaken_ < lifetime_ && ready_.size() + reserving_ < kMostSpares;
}

void ShmSpares::Help(const std::stop_token& stop) {
  Platform::nameCurrentThread("QZ shm spares");
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!IsWanted(Clock::now())) {
      // Spares that nobody took for a while go, outside the lock, so that nobody waits for the kernel.
      const Clock::time_point expiry = lastTaken_ + lifetime_;
      if (Clock::now() >= expiry && !ready_.empty()) {
        auto expired = std::exchange(ready_, {});
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (ready_.empty()) {
        changed_.wait(lock, stop, [&] { return IsWanted(Clock::now()); });
      } else {
        changed_.wait_until(lock, stop, expiry, [&] { return IsWanted(Clock::now()); });
      }
      continue;
    }
    ++reserving_;
    lock.unlock();
    std::unique_ptr<Platform::SharedMemory> spare = ReserveSpare();
    lock.lock();
    --reserving_;
    if (spare) {
      ready_.push_back(std::move(spare));
    } else {
      // Memory is short: the next taker meets that, and only then is it tried again.
      lastTaken_ = {};
    }
  }
}

}  // namespace QZ
