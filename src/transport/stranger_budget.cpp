/*
 * Every change of a share's size takes one path: Hold or HoldKept calls Resize, which stores the
 * part, has Count update the totals and, when they pass the limit, lets GiveUpUntilFit pick shares
 * and call their release callbacks. One mutex is held until that is done, and the wake callbacks
 * run after it. A share enters its address entry on construction and leaves it on destruction.
 */
#include "transport/stranger_budget.h"

#include <utility>

#include "transport/stranger_bounds.h"

namespace QZ {

StrangerBudget& StrangerBudget::OfProcess() {
  static StrangerBudget budget(StrangerBounds::kUnfinishedBytes, StrangerBounds::kCommonMessageBytes,
                               StrangerBounds::kLoginHoldBytes);
  return budget;
}

std::size_t StrangerBudget::GetHeld() {
  const std::lock_guard lock(mutex_);
  return total_;
}

StrangerBudget::Share::Share(StrangerBudget& budget, const std::string& address)
    : budget_(budget), address_(budget.Join(*this, address)) {}

StrangerBudget::Share::~Share() { budget_.Leave(*this); }

bool StrangerBudget::Share::Hold(std::size_t bytes) {
  return budget_.Resize(*this, &Share::unfinished_, bytes);
}

bool StrangerBudget::Share::HoldKept(std::size_t bytes) {
  return budget_.Resize(*this, &Share::kept_, bytes);
}

void StrangerBudget::Share::OnGivenUp(std::function<bool()> release, std::function<void()> wake) {
  const std::lock_guard lock(budget_.mutex_);
  release_ = std::move(release);
  wake_ = std::move(wake);
}

void StrangerBudget::Share::OnKeptGivenUp(std::function<bool()> release) {
  const std::lock_guard lock(budget_.mutex_);
  releaseKept_ = std::move(release);
}

StrangerBudget::Address& StrangerBudget::Join(Share& share, const std::string& address) {
  const std::lock_guard lock(mutex_);
  // References to elements of an unordered_map survive a rehash, so the share can keep this one
  // until Leave erases the entry.
  Address& entry = addresses_[address];
  entry.source = address;
  entry.shares.insert(&share);
  return entry;
}

void StrangerBudget::Leave(Share& share) {
  const std::lock_guard lock(mutex_);
  // The bytes of a share given up are already off both totals; taking them off again would wrap
  // the unsigned counters.
  if (!share.givenUp_) Count(share, 0);
  Address& address = share.address_;
  address.shares.erase(&share);
  if (address.shares.empty()) addresses_.erase(addresses_.find(address.source));
}

void StrangerBudget::Count(Share& share, std::size_t bytes) {
  total_ = total_ - share.held_ + bytes;
  share.address_.held = share.address_.held - share.held_ + bytes;
  share.held_ = bytes;
}

/// A share that has been given up no longer counts: its connection frees what it holds now, or the next
/// time it is looked at.
bool StrangerBudget::Resize(Share& share, std::size_t Share::*part, std::size_t bytes) {
  Wakes wakes;
  bool kept = true;
  {
    const std::lock_guard lock(mutex_);
    share.*part = bytes;
    const std::size_t held = share.unfinished_ + share.kept_;
    if (share.givenUp_) {
      share.held_ = held;
      return false;
    }
    // Growth does not restart the age, so a peer cannot make its message look newer by sending
    // more of it.
    if (share.held_ == 0 && held > 0) share.since_ = std::chrono::steady_clock::now();
    Count(share, held);
    if (total_ > limit_) kept = GiveUpUntilFit(share, wakes);
  }
  // The mutex is not recursive: a wake that came back into the budget under the lock would
  // deadlock.
  for (const auto& wake : wakes) wake();
  return kept;
}

bool StrangerBudget::GiveUpUntilFit(const Share& share, Wakes& wakes) {
  bool kept = true;
  while (total_ > limit_) {
    Share* going = FindFirstToGo();  // Shares that count hold more than the limit, so there is one.
    // With a limit of 100 and 20 for `aloneKept_`, a share that alone counts may hold 115 but goes
    // at 121. Once another address holds a single byte, the 115 are no longer alone and go too.
    const bool alone = going == &share && total_ == share.held_;
    if (going == nullptr || (alone && total_ <= limit_ + aloneKept_)) break;
    // Taken off and marked before anything is freed. FindFirstToGo passes over marked shares, so
    // each round removes another one and the loop ends.
    total_ -= going->held_;
    going->address_.held -= going->held_;
    going->givenUp_ = true;
    // What is kept goes at once, also that of `share`, whose owner lets go of its unfinished message itself.
    if (going->releaseKept_ && going->releaseKept_()) going->kept_ = 0;
    going->releaseKept_ = {};
    if (going == &share) {
      kept = false;
      continue;
    }
    if (going->release_ && going->release_()) going->unfinished_ = 0;
    going->release_ = {};
    going->held_ = going->unfinished_ + going->kept_;
    // Moved out so that it can run after the unlock without touching the share, which may be gone
    // by then.
    if (going->wake_) wakes.push_back(std::exchange(going->wake_, {}));
  }
  return kept;
}

StrangerBudget::Share* StrangerBudget::FindFirstToGo() const {
  const Address* crowd = FindLargestCrowd();
  return crowd != nullptr ? FindFirstToGo(*crowd) : nullptr;
}

const StrangerBudget::Address* StrangerBudget::FindLargestCrowd() const {
  const Address* largest = nullptr;
  for (const auto& [source, address] : addresses_) {
    if (address.held > 0 && (largest == nullptr || address.held > largest->held)) largest = &address;
  }
  return largest;
}

StrangerBudget::Share* StrangerBudget::FindFirstToGo(const Address& address) const {
  Share* largest = nullptr;
  Share* oldest = nullptr;
  for (Share* share : address.shares) {
    if (share->givenUp_ || share->held_ == 0) continue;
    if (largest == nullptr || share->held_ > largest->held_) largest = share;
    if (oldest == nullptr || share->since_ < oldest->since_) oldest = share;
  }
  // With a common size of 10, shares of 8 and 12 lose the 12, while of 8 and 9 the one that began
  // first goes.
  return largest != nullptr && largest->held_ > commonBytes_ ? largest : oldest;
}

}  // namespace QZ
