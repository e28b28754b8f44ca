#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qz/transport/parallel_socket.h>
#include <qz/transport/parallel_socket_listener.h>

#include "transport/big_endian.h"
#include "transport/piece_header.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/tcp.h"

namespace QZ {
namespace {

/// Well below the time after which a listener closes a silent connection.
constexpr std::chrono::seconds kIdleConnection{StrangerBounds::kParallelSilence / 3};

struct Piece {
  PieceHeader header;
  const char* buffer;
};

bool sendPiece(Socket& socket, const Piece& piece) {
  const std::vector<uint8_t> header = piece.header.Encode();
  return socket.SendAll(header.data(), header.size()) &&
         socket.SendAll(piece.buffer + piece.header.offset, piece.header.length);
}

std::optional<uint64_t> readStatus(Socket& socket) {
  std::array<uint8_t, sizeof(uint64_t)> status{};
  for (size_t size = 0; size < status.size();) {
    const int count = socket.RecvWaiting(&status[size], status.size() - size, kPeerPatience);
    if (count <= 0) return std::nullopt;
    size += count;
  }
  return readBigEndian64(status.data());
}

}  // namespace

class ParallelSocket::Impl {
 public:
  ~Impl() { StopAndJoin(); }

  bool Connect(const char* host, int port, int connections, uint64_t minimumPieceSize) {
    if (const std::lock_guard lock(mutex_); !stopped_) return true;
    StopAndJoin();
    host_ = host == nullptr ? "" : host;
    port_ = port;
    std::unique_ptr<Socket> first = connectSocket(host_, port_, false);
    const std::lock_guard lock(mutex_);
    refused_ = first == nullptr;
    if (refused_) return false;
    stopped_ = false;
    queue_.clear();
    unacknowledged_ = 0;
    minimumPieceSize_ = std::max<uint64_t>(minimumPieceSize, 1);
    liveThreads_ = std::max(connections, 1);
    // Only the first thread gets a socket; the others connect by themselves.
    for (int i = 0; i < liveThreads_; ++i)
      threads_.emplace_back(&Impl::Serve, this, std::exchange(first, nullptr));
    return true;
  }

  bool SendBuffer(uint64_t id, const char* data, uint64_t size) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    const uint64_t count = std::clamp<uint64_t>(size / minimumPieceSize_, 1, threads_.size());
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t offset = i * (size / count);
      const uint64_t length = i + 1 < count ? size / count : size - offset;
      queue_.push_back({{.totalSize = size, .id = id, .length = length, .offset = offset}, data});
      ++unacknowledged_;
      workQueued_.notify_one();
    }
    return true;
  }

  /// Pieces that have not been acknowledged when the socket stops never will be: that is a failure too, and
  /// so is a socket whose last Connect was refused.
  bool Wait(int milliseconds) {
    // Even when stopped, no thread may still be reading a buffer that the caller is about to release.
    const auto settled = [this] { return busyHandles_.empty() && (stopped_ || unacknowledged_ == 0); };
    std::unique_lock lock(mutex_);
    if (milliseconds == -1) {
      progress_.wait(lock, settled);
    } else if (!progress_.wait_for(lock, std::chrono::milliseconds(milliseconds), settled)) {
      return false;
    }
    return unacknowledged_ == 0 && !refused_;
  }

  void SetOnError(ErrorCallback callback) {
    const std::lock_guard lock(mutex_);
    onError_.swap(callback);
  }

  ErrorCallback GetOnError() const {
    const std::lock_guard lock(mutex_);
    return onError_;
  }

 private:
  enum class Outcome { kAcknowledged, kNotSent, kUnanswered };

  /// The body of a connection's thread. A connection that has been idle for long is closed before the
  /// listener closes it, which could otherwise happen just as a piece goes out, and opened again for the
  /// next piece.
  void Serve(std::unique_ptr<Socket> socket) {
    if (!socket) socket = connectSocket(host_, port_, false);
    for (bool goOn = socket != nullptr; goOn;) {
      const std::optional<Piece> piece = AwaitPiece(socket);
      if (!piece) break;
      if (!socket) socket = connectSocket(host_, port_, false);
      if (!socket || !BeginPiece(*socket)) {
        GiveBack(*piece);
        break;
      }
      const Outcome outcome = Transmit(*socket, *piece);
      goOn = EndPiece(*socket, *piece, outcome);
      if (outcome == Outcome::kNotSent) socket.reset();
    }
    const std::lock_guard lock(mutex_);
    if (--liveThreads_ == 0) StopLocked();
  }

  /// Waits for a piece, and closes `socket` once it has been idle for kIdleConnection; nothing once stopped.
  std::optional<Piece> AwaitPiece(std::unique_ptr<Socket>& socket) {
    const auto due = [this] { return stopped_ || !queue_.empty(); };
    std::unique_lock lock(mutex_);
    if (socket && !workQueued_.wait_for(lock, kIdleConnection, due)) socket.reset();
    workQueued_.wait(lock, due);
    if (stopped_) return std::nullopt;
    const Piece piece = queue_.front();
    queue_.pop_front();
    return piece;
  }

  /// False once stopped: the piece must not be sent.
  bool BeginPiece(const Socket& socket) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    busyHandles_.insert(socket.GetHandle());
    return true;
  }

  /// A piece that this thread could not send goes to another one.
  void GiveBack(const Piece& piece) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(piece);
    workQueued_.notify_one();
  }

  Outcome Transmit(Socket& socket, const Piece& piece) const {
    if (!sendPiece(socket, piece)) return Outcome::kNotSent;
    const std::optional<uint64_t> status = readStatus(socket);
    if (!status) return Outcome::kUnanswered;
    if (*status != 0) {
      if (const ErrorCallback onError = GetOnError()) onError(piece.header.id, *status);
    }
    return Outcome::kAcknowledged;
  }

  /// False when stopped.
  bool EndPiece(const Socket& socket, const Piece& piece, Outcome outcome) {
    const std::lock_guard lock(mutex_);
    busyHandles_.erase(socket.GetHandle());
    if (outcome == Outcome::kAcknowledged) --unacknowledged_;
    if (outcome == Outcome::kNotSent) {
      queue_.push_back(piece);
      workQueued_.notify_one();
    }
    // The listener may or may not have counted an unanswered piece, so it cannot be sent again.
    if (outcome == Outcome::kUnanswered) StopLocked();
    progress_.notify_all();
    return !stopped_;
  }

  void StopLocked() {
    stopped_ = true;
    for (const int handle : busyHandles_) breakConnection(handle);
    workQueued_.notify_all();
    progress_.notify_all();
  }

  void StopAndJoin() {
    std::vector<std::jthread> threads;  // Joined on the way out, once the lock is released.
    const std::lock_guard lock(mutex_);
    StopLocked();
    threads.swap(threads_);
  }

  // Constant while threads run.
  std::string host_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable workQueued_;
  std::condition_variable progress_;
  bool stopped_ = true;
  /// The last Connect failed.
  bool refused_ = false;
  uint64_t minimumPieceSize_ = 1;
  int liveThreads_ = 0;
  std::deque<Piece> queue_;
  /// Queued or under way.
  uint64_t unacknowledged_ = 0;
  std::set<int> busyHandles_;  // The connections with a piece under way.
  ErrorCallback onError_;
  std::vector<std::jthread> threads_;
};

ParallelSocket::ParallelSocket() : impl_(std::make_unique<Impl>()) {}

ParallelSocket::~ParallelSocket() = default;

bool ParallelSocket::Connect(const char* host, int port, int connections, uint64_t minimumPieceSize) {
  return impl_->Connect(host, port, connections, minimumPieceSize);
}

bool ParallelSocket::SendBuffer(uint64_t id, const char* data, uint64_t size) {
  return impl_->SendBuffer(id, data, size);
}

bool ParallelSocket::Wait(int milliseconds) { return impl_->Wait(milliseconds); }

void ParallelSocket::SetOnError(ErrorCallback callback) { impl_->SetOnError(std::move(callback)); }

ParallelSocket::ErrorCallback ParallelSocket::GetOnError() const { return impl_->GetOnError(); }

}  // namespace QZ
