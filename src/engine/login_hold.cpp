#include "engine/login_hold.h"

#include <utility>

#include "engine/channel_impl.h"
#include "engine/input_queue.h"
#include "engine/output.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// From this size on, a message that a transport hands over has a block of its own: those that arrive
/// together share blocks of a few KiB.
constexpr std::size_t kOwnBlockSize = 64 * 1024;

}  // namespace

/// When the budget gives the peer up for another's sake, on that one's thread, what is kept goes at once
/// unless this thread is using it that very moment: it then goes when this thread next looks.
LoginHold::LoginHold(const Client& peer)
    : peer_(peer),
      transport_(peer.GetTransport()),
      share_(transport_ ? transport_->GetBudgetShare() : nullptr),
      store_(std::make_shared<Store>()) {
  if (share_ == nullptr) return;
  share_->OnKeptGivenUp([weak = std::weak_ptr<Store>(store_)] {
    const std::shared_ptr<Store> store = weak.lock();
    if (!store) return true;
    const std::unique_lock lock(store->mutex, std::try_to_lock);
    if (lock) store->kept.clear();
    return lock.owns_lock();
  });
}

LoginHold::LoginHold(LoginHold&& other) noexcept
    : peer_(other.peer_),
      transport_(std::move(other.transport_)),
      share_(std::exchange(other.share_, nullptr)),
      store_(std::move(other.store_)),
      cost_(std::exchange(other.cost_, 0)),
      paused_(std::exchange(other.paused_, false)),
      givenUp_(other.givenUp_) {}

LoginHold::~LoginHold() {
  if (store_) Drop();
}

bool LoginHold::Keep(const Binary& payload, Channel& channel) {
  if (IsGivenUp()) {
    givenUp_ = true;
    Drop();
    return false;
  }
  const std::uint64_t header = ChannelImpl::Of(channel)->TakeRequestHeader();
  // A small payload may share its block with others that arrived with it, which a copy lets go; a large one
  // has a block of its own, which a copy would only double.
  Binary kept = payload.IsSliced() || payload.GetSize() < kOwnBlockSize
                    ? Binary::Copy(BinarySlice(payload).View())
                    : payload;
  kept.SetText(!HeaderWord::IsBinary(header));
  {
    const std::lock_guard lock(store_->mutex);
    store_->kept.push_back({header, std::move(kept)});
  }
  // Counted once it is kept, so that the budget, giving the peer up, drops it with the rest.
  const std::size_t cost = cost_ + payload.GetSize() + kQueuedMessageOverhead;
  if (share_ != nullptr && !share_->HoldKept(cost)) {
    givenUp_ = true;
    Drop();
    return false;
  }
  cost_ = cost;
  if (!paused_ && cost_ >= StrangerBounds::kLoginHoldBytes) {
    paused_ = true;
    peer_.PauseForLogin(true);
  }
  return true;
}

Binary LoginHold::First() const {
  const std::lock_guard lock(store_->mutex);
  return store_->kept.empty() ? Binary() : store_->kept.front().payload;
}

void LoginHold::Release(InputQueue& input) {
  std::vector<QueuedMessage> kept;
  {
    const std::lock_guard lock(store_->mutex);
    kept.swap(store_->kept);
  }
  for (; !kept.empty(); kept.pop_back()) input.PushFront(peer_, kept.back());
  Resume();
}

void LoginHold::Drop() {
  std::vector<QueuedMessage> kept;
  {
    const std::lock_guard lock(store_->mutex);
    kept.swap(store_->kept);
  }
  Resume();
}

void LoginHold::Resume() {
  if (std::exchange(cost_, 0) != 0 && share_ != nullptr && !givenUp_) (void)share_->HoldKept(0);
  if (std::exchange(paused_, false)) peer_.PauseForLogin(false);
}

}  // namespace QZ
