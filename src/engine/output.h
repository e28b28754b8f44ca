#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/queued_message.h"
#include "engine/watch.h"
#include "transport/stranger_budget.h"

namespace QZ {

class Client;
class Engine;

/// Why a transport may stop reading from its peer for a while.
enum class ReadPause : std::uint8_t {
  /// Too much waits to be sent to the peer.
  kOutput = 1,
  /// Too much that the peer sent waits to be dispatched.
  kInput = 2,
  /// Too much that all strangers together sent waits to be dispatched.
  kStrangersInput = 4,
  /// Enough of what the peer sent waits behind its login. A message under way is read to its end first.
  kLogin = 8,
};

/// The transport of one peer. `Send` is called by one thread at a time and `Receive` by the I/O thread; the
/// two may overlap, and everything else may be called from any thread. Nothing blocks.
///
/// Input that shows without a system call may also be read by a thread that spins for it (`ReceiveAside`).
/// One reader at a time, and the hand-over of what it read comes before the next read: the I/O thread calls
/// `Receive` only between `BeginReceiving` and `EndReceiving`, and hands over before the end.
class Output {
 public:
  struct SendResult {
    /// The leading messages that now belong to the transport, which finishes their frames by itself.
    std::size_t taken = 0;
    /// The transport is full. It wakes the I/O thread when another `Send` is worth trying.
    bool blocked = false;
  };

  enum class Reception { kNothing, kProgress, kLost };

  virtual ~Output() = default;

  /// Takes all the messages unless it reports being blocked, and may move from those it takes. An empty
  /// span asks whether everything taken earlier has been written.
  virtual SendResult Send(std::span<QueuedMessage> messages) = 0;
  /// Appends the messages that have arrived, also those that precede a loss. `ready` tells whether the call
  /// has a cause, rather than being that of every round.
  virtual Reception Receive(std::vector<QueuedMessage>& /*messages*/, bool /*ready*/, double /*now*/) {
    return Reception::kNothing;
  }
  /// Whether input waits that shows without a system call, for the I/O thread to spin on.
  virtual bool HasWaitingInput() const { return false; }
  /// For the I/O thread: false while another thread reads, which then sees to the I/O thread's next look.
  virtual bool BeginReceiving() { return true; }
  virtual void EndReceiving() {}
  /// For a thread other than the I/O thread that spins for input: hands what has arrived from `sender` to
  /// `engine`, as the I/O thread would, unless another thread is reading. What the I/O thread must handle
  /// itself, such as control frames and a loss, and whatever follows it, is left to the I/O thread, which is
  /// woken for it. `buffer` is the caller's, empty before and after. True when something was handed over.
  virtual bool ReceiveAside(Engine& /*engine*/, const Client& /*sender*/,
                            std::vector<QueuedMessage>& /*buffer*/) {
    return false;
  }
  /// May be called more than once.
  virtual void Close() {}

  /// The peer has joined a client set: from now on `watch` decides when `Receive` is called.
  virtual void AttachToSet(const Watch& /*watch*/) {}
  /// Bytes that were taken and would be lost if the connection closed now.
  virtual std::size_t GetUnsentBytes() { return 0; }
  /// What the transport holds in our memory of what it was given: what it has not handed to the system yet,
  /// and the written part of a piece whose rest it has not.
  virtual std::size_t GetHeldBytes() { return 0; }
  /// Grows whenever the peer makes room.
  virtual std::uint64_t GetBytesSent() { return 0; }
  /// The bytes that may wait for the peer beyond what the transport has taken.
  virtual std::size_t GetMaxBacklog() const { return SIZE_MAX; }
  /// Gives up on a peer that lags too far behind: what it is sent from now on is dropped, and its
  /// connection is reported lost.
  virtual void Abandon() {}
  /// Whether a part of a message from the peer has been read and the rest not yet.
  virtual bool IsMidMessage() const { return false; }
  /// Whether the connection has been given up (`Abandon`, or a bound of its own), and is only left to be
  /// closed.
  virtual bool IsGivenUp() { return false; }
  /// While any cause holds, nothing more is read from the peer, whose excess then waits in its own socket;
  /// its loss is still noticed. The end of the last cause has the I/O thread read again.
  virtual void PauseReading(ReadPause /*cause*/, bool /*paused*/) {}
  /// For a stranger, its share of the strangers' budget, which counts what its unfinished message holds, and
  /// what its owner keeps of its finished ones; null for other peers. It lives as long as the transport.
  virtual StrangerBudget::Share* GetBudgetShare() { return nullptr; }

  /// The peer whose connection carries this one's messages, if any.
  virtual const Client* GetCarrier() const { return nullptr; }
  virtual bool IsLocal() const { return false; }
  virtual bool IsWebSocket() const { return false; }
  virtual std::string GetPeerAddress() const { return {}; }
  /// The network that the peer connects from, as connections are counted by their sources: its address, or
  /// its IPv6 network of 64 bits. Empty for a peer without a socket of its own.
  virtual std::string GetPeerSource() const { return {}; }
  virtual void SetPeerAddress(std::string_view /*address*/) {}
  virtual void Interrupt() {}
  virtual double GetLastActivityTime() const { return 0; }
};

}  // namespace QZ
