#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "engine/client.h"
#include "engine/queued_message.h"

namespace QZ {

class InputQueue;

/// Keeps on-disconnection messages until their sender's connection ends. Thread-safe.
///
/// When it ends, later messages of the same sender may still be in the input queue. To keep the order of
/// arrival, a release only queues stand-ins, and whichever of the sender's on-disconnection messages is then
/// dispatched trades places with the oldest one kept here.
class PreQueue {
 public:
  explicit PreQueue(InputQueue& input) : input_(input) {}

  /// Takes the message. False, leaving it to be handled now, when the sender is closing or all were released.
  /// What a WebSocket peer would keep beyond `StrangerBounds::kOnDisconnectionBytes` is dropped: a stranger
  /// may not fill our memory for the life of its connection.
  bool Keep(const Client& sender, QueuedMessage& message);
  /// For every on-disconnection message or stand-in that leaves the input queue: turns it into the message
  /// whose turn it is.
  void Exchange(const Client& sender, QueuedMessage& message);

  /// For a sender that is closing.
  void ReleasePreQueued(const Client& sender);
  /// Also stops keeping messages.
  void ReleaseAllPreQueued();

 private:
  struct Kept {
    std::deque<QueuedMessage> messages;
    std::size_t bytes = 0;
    bool released = false;
  };

  void Release(const Client& sender, Kept& kept);

  InputQueue& input_;
  std::mutex mutex_;
  std::map<Client, Kept> kept_;
  bool allReleased_ = false;
};

}  // namespace QZ
