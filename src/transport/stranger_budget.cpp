#include "transport/stranger_budget.h"

#include <utility>

namespace QZ {

StrangerBudget& StrangerBudget::OfProcess() {
  static StrangerBudget budget(kProcessBytes);
  return budget;
}

std::size_t StrangerBudget::GetHeld() {
  const std::lock_guard lock(mutex_);
  return total_;
}

StrangerBudget::Share::Share(StrangerBudget& budget) : budget_(budget) {
  const std::lock_guard lock(budget_.mutex_);
  budget_.shares_.insert(this);
}

StrangerBudget::Share::~Share() {
  const std::lock_guard lock(budget_.mutex_);
  if (!givenUp_) budget_.total_ -= held_;
  budget_.shares_.erase(this);
}

bool StrangerBudget::Share::Hold(std::size_t bytes) { return budget_.Resize(*this, bytes); }

void StrangerBudget::Share::OnGivenUp(std::function<bool()> release, std::function<void()> wake) {
  const std::lock_guard lock(budget_.mutex_);
  release_ = std::move(release);
  wake_ = std::move(wake);
}

/// A share that has been given up no longer counts: its connection frees what it holds now, or the next
/// time it is looked at. One share given up is enough, since the largest holds at least what the last growth
/// added.
bool StrangerBudget::Resize(Share& share, std::size_t bytes) {
  std::function<void()> wake;
  {
    const std::lock_guard lock(mutex_);
    if (share.givenUp_) {
      share.held_ = bytes;
      return false;
    }
    total_ = total_ - share.held_ + bytes;
    share.held_ = bytes;
    if (total_ <= limit_) return true;

    Share* largest = FindLargest();  // `share` itself counts, so there is one.
    if (largest == nullptr) return true;
    largest->givenUp_ = true;
    total_ -= largest->held_;
    if (largest == &share) return false;
    if (largest->release_ && largest->release_()) largest->held_ = 0;
    largest->release_ = {};
    wake = std::exchange(largest->wake_, {});
  }
  if (wake) wake();
  return true;
}

StrangerBudget::Share* StrangerBudget::FindLargest() const {
  Share* largest = nullptr;
  for (Share* share : shares_) {
    if (!share->givenUp_ && (largest == nullptr || share->held_ > largest->held_)) largest = share;
  }
  return largest;
}

}  // namespace QZ
