#include "store/store_observers.h"

#include <algorithm>
#include <utility>

#include <qz/system/task.h>

namespace QZ {
namespace {

constexpr double kMinPeriod = 0.001;
constexpr double kMaxPeriod = 1e9;

}  // namespace

StoreObservers::Id StoreObservers::Add(double periodInSeconds, std::function<void()> pass) {
  const std::chrono::duration<double> seconds(
      periodInSeconds > kMinPeriod ? std::min(periodInSeconds, kMaxPeriod) : kMinPeriod);
  const auto period = std::chrono::duration_cast<Clock::duration>(seconds);

  const std::lock_guard lock(mutex_);
  if (stopped_) return 0;
  records_[++lastId_] = {std::move(pass), period, Clock::now() + period};
  changed_.notify_all();
  if (!std::exchange(running_, true)) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([this] { Run(); });
    setThreadName(thread_, "StoreObserver");
  }
  return lastId_;
}

void StoreObservers::Remove(Id id) {
  std::unique_lock lock(mutex_);
  // Taken out at once, so that no further pass begins, but destroyed only after the wait.
  const auto record = records_.extract(id);
  changed_.notify_all();
  if (record) changed_.wait(lock, [&] { return inPass_ != id; });
}

void StoreObservers::Stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) return;
  changed_.wait(lock, [&] { return !running_; });
  if (thread_.joinable()) thread_.join();
  records_.clear();
}

void StoreObservers::Run() {
  std::unique_lock lock(mutex_);
  while (!stopped_ && !records_.empty()) {
    auto& [id, record] =
        *std::min_element(records_.begin(), records_.end(),
                          [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (const Clock::time_point due = record.due; Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    record.due = Clock::now() + record.period;
    inPass_ = id;
    lock.unlock();
    record.pass();
    lock.lock();
    inPass_ = 0;
    changed_.notify_all();
  }
  running_ = false;
  changed_.notify_all();
}

}  // namespace QZ
