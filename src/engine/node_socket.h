#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/output.h"
#include "engine/send_buffer.h"
#include "transport/frame_decoder.h"
#include "transport/handshake.h"
#include "transport/stranger_holdings.h"

namespace QZ {

class FrameCollector;
class Socket;

/// What the peers of a listener may send, as its owner decides.
struct PeerLimits {
  /// Bounds each message as FrameDecoder describes.
  std::size_t maxMessageSize = kMaxMessageSize;
  /// Hears of a peer whose stream ends for its own fault, such as passing the bound or breaking the framing,
  /// and why: its connection is then lost. Not called for a peer that closes properly. Called on the I/O
  /// thread.
  std::function<void(FrameError)> onRefused;
  /// What may wait for a peer that does not read, as `Output::GetMaxBacklog` says.
  std::size_t maxBacklog = SIZE_MAX;
  /// Hears why the listener refused a connection, as `Acceptor::SetRefusalReport` says. The I/O thread.
  std::function<void(const std::string& why)> onConnectionRefused;
};

/// The transport of a TCP connection that carries frames. A frame that has been started is always finished
/// first: pings and pongs wait for its end, and a close frame is left out. A stream that ends for a fault of
/// the peer ends with a close frame whose status names it.
class NodeSocket : public Output {
 public:
  NodeSocket(std::unique_ptr<Socket> socket, bool local, PeerLimits limits = {});
  ~NodeSocket() override;

  SendResult Send(std::span<QueuedMessage> messages) override;
  Reception Receive(std::vector<QueuedMessage>& messages, bool ready, double now) override;
  void Close() override;

  void AttachToSet(const Watch& watch) override;
  std::size_t GetUnsentBytes() override;
  std::size_t GetHeldBytes() override;
  std::uint64_t GetBytesSent() override;
  std::size_t GetMaxBacklog() const override { return maxBacklog_; }
  void Abandon() override;
  bool IsGivenUp() override;
  void PauseReading(ReadPause cause, bool paused) override;
  StrangerBudget::Share* GetBudgetShare() override;
  bool IsMidMessage() const override;

  bool IsLocal() const override { return local_; }
  /// Our own address on this connection.
  std::string GetPeerAddress() const override;
  std::string GetPeerSource() const override { return source_; }
  void Interrupt() override;
  double GetLastActivityTime() const override { return lastPong_; }

  /// Gives up on a peer whose upgrade has not finished yet, as `Abandon` does; does nothing afterwards.
  void ExpireUpgrade();
  /// Pings the peer, unless an earlier ping still waits behind other output or reading is paused. False, and
  /// gives up on the peer as `Abandon` does, when the last ping has gone out and nothing has come since: no
  /// pong, nor any other byte.
  bool Probe();

 protected:
  /// No frame travels until the peer has asked for a WebSocket upgrade and got its answer. The peer is then
  /// a stranger, whose unfinished messages count in `budget`, which must outlive this, by its source, and
  /// whose compression state counts in `compressionStates`.
  void AwaitUpgrade(StrangerBudget& budget);

 private:
  virtual void OnUpgraded(std::string_view /*forwardedHost*/) {}

  // All under the lock.
  Reception ReceiveLocked(std::vector<QueuedMessage>& messages, bool ready, double now, FrameError& error);
  Reception ReadLocked(std::vector<QueuedMessage>& messages, bool ready, double now, FrameError& error);
  bool StepHandshake();
  bool ReleaseUnfinished();
  bool Read(FrameCollector& collector);
  bool IsBlocked() const;
  bool IsReading() const;
  bool HasPeerLeft() const;
  void Write();
  void NoteWritten();
  void Break();
  void SayGoodbye(FrameError error);
  void UpdateWatch();

  const bool local_;
  const std::function<void(FrameError)> onRefused_;
  const std::size_t maxBacklog_;
  std::atomic<double> lastPong_ = 0;

  mutable std::mutex mutex_;
  const std::unique_ptr<Socket> socket_;
  /// Read once: the socket is closed, and its handle may be reused, while the peer is still known.
  const std::string source_;
  Watch watch_;
  bool watchingReadable_ = true;
  bool watchingWritable_ = false;
  /// The `ReadPause` causes that hold.
  std::uint8_t pauses_ = 0;
  bool abandoned_ = false;
  std::optional<ServerHandshake> handshake_;

  FrameDecoder decoder_;
  std::unique_ptr<Deflater> deflater_;
  /// What the inflater may keep, counted from the upgrade until the stream ends.
  StrangerHoldings::Claim compressionClaim_;
  SendBuffer unsent_;
  std::uint64_t bytesWritten_ = 0;
  std::string waitingPong_;
  bool pingWanted_ = false;
  /// A ping has been queued behind `unsent_`.
  bool pingQueued_ = false;
  enum class ProbeState : std::uint8_t { kNone, kAsked, kPinged };
  ProbeState probe_ = ProbeState::kNone;
  /// Since the last probe the peer has sent a pong or any other bytes. Any byte shows that it lives: a peer
  /// cannot answer a ping in the middle of a frame, which a page on a slow uplink may take minutes to send.
  bool heard_ = false;
  /// Nothing more can be written; the loss is reported once the input has been read.
  bool broken_ = false;
  bool closed_ = false;
};

/// The same behind an HTTP upgrade, for browsers and for the way through proxies.
class NodeWebSocket final : public NodeSocket {
 public:
  /// The client's socket has been upgraded already.
  enum class Side { kClient, kServer };

  NodeWebSocket(std::unique_ptr<Socket> socket, Side side, PeerLimits limits = {});

  bool IsWebSocket() const override { return true; }
  /// The host that the upgrade request was forwarded for, or else the first address set.
  std::string GetPeerAddress() const override;
  void SetPeerAddress(std::string_view address) override;

 private:
  void OnUpgraded(std::string_view forwardedHost) override { SetPeerAddress(forwardedHost); }

  mutable std::mutex addressMutex_;
  std::string address_;
};

}  // namespace QZ
