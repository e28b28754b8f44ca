#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <qz/core/binary.h>

#include "engine/client.h"
#include "engine/queued_message.h"
#include "transport/stranger_budget.h"

namespace QZ {

class Channel;
class InputQueue;
class Output;

/// What a peer sends while its login is under way, kept in the order sent until the verdict, for the gate
/// that holds the peer. Nothing is refused for its size: whatever the peer may send once logged in is taken
/// whole. Once what is kept reaches `StrangerBounds::kLoginHoldBytes`, nothing more is read from the peer,
/// which TCP then makes wait, until the verdict. What is kept counts in the peer's share of the strangers'
/// budget, beside its unfinished message, so that a crowd of pending logins holds no more than that budget
/// gives them; when the budget gives the peer up, what is kept is dropped at once, on whatever thread does
/// it, and the peer's connection is lost.
///
/// For the thread that dispatches the peer's messages.
class LoginHold {
 public:
  explicit LoginHold(const Client& peer);
  /// The other one is left with nothing, as if dropped.
  LoginHold(LoginHold&& other) noexcept;
  LoginHold& operator=(LoginHold&&) = delete;
  /// Drops what is kept.
  ~LoginHold();

  /// Keeps `payload`, which arrived on `channel`, and takes the request header of the channel, so that an
  /// answer to it reaches the request that it belongs to. False, and keeps nothing, once the strangers'
  /// budget has given the peer up: its connection is then lost.
  [[nodiscard]] bool Keep(const Binary& payload, Channel& channel);

  /// The first message kept; empty when there is none, also after the budget has given the peer up.
  Binary First() const;
  /// Whether the budget has given up the peer.
  bool IsGivenUp() const { return givenUp_ || (share_ != nullptr && share_->IsGivenUp()); }

  /// Puts what is kept at the front of `input`, oldest first, ahead of what the peer sent since, and reads
  /// the peer again.
  void Release(InputQueue& input);
  /// Forgets what is kept, and reads the peer again.
  void Drop();

 private:
  /// The messages, which the budget may drop from another thread.
  struct Store {
    std::mutex mutex;
    std::vector<QueuedMessage> kept;
  };

  void Resume();

  Client peer_;
  /// Keeps the share alive.
  std::shared_ptr<Output> transport_;
  /// Null for a peer that is no stranger.
  StrangerBudget::Share* share_ = nullptr;
  /// Null once moved from.
  std::shared_ptr<Store> store_;
  /// What `store_` holds, with each message's overhead, as counted in the share.
  std::size_t cost_ = 0;
  bool paused_ = false;
  bool givenUp_ = false;
};

}  // namespace QZ
