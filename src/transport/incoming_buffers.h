#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <qz/transport/parallel_socket_listener.h>

#include "transport/piece_header.h"

namespace QZ {

class Socket;

/// One buffer that a ParallelSocketListener is filling, from several connections at once.
class IncomingBuffer {
 public:
  IncomingBuffer(uint64_t id, char* data, uint64_t size, uint64_t status)
      : id_(id), data_(data), size_(size), status_(status), missing_(size) {}

  /// Reads at most `length` bytes to `offset`, or discards them when there is no place for the buffer.
  /// Returns what Socket::Recv does, and -1 once the buffer is complete or given up.
  int Receive(Socket& socket, uint64_t offset, uint64_t length);

 private:
  friend class IncomingBuffers;

  /// Waits for the reads in progress and refuses later ones: pieces that overlap can outlast the completion.
  void Seal();

  const uint64_t id_;
  char* const data_;
  const uint64_t size_;
  const uint64_t status_;
  // Guarded by the table's mutex.
  uint64_t missing_;
  /// The live connections that have carried a piece of it.
  uint32_t carriers_ = 0;
  std::shared_mutex writing_;
  bool sealed_ = false;
};

/// The unfinished buffers of a listener, by id, within the listener's bounds. Thread-safe; the callbacks
/// never run concurrently.
class IncomingBuffers {
 public:
  /// What one connection has carried pieces of, for as long as that may be unfinished.
  class Carrier {
   private:
    friend class IncomingBuffers;
    std::vector<std::shared_ptr<IncomingBuffer>> buffers_;
  };

  IncomingBuffers(ParallelSocketListener::AllocateWithStatus allocate,
                  ParallelSocketListener::Completed completed, ParallelSocketListener::Abandoned abandoned)
      : allocate_(std::move(allocate)), completed_(std::move(completed)), abandoned_(std::move(abandoned)) {}

  /// The buffer of a piece that `carrier` brings, allocated if this is its first. Null when the piece does
  /// not fit it, or would begin a buffer beyond the listener's bounds.
  std::shared_ptr<IncomingBuffer> Begin(const PieceHeader& piece, Carrier& carrier);

  /// Counts a piece that has arrived in full, and returns the status to acknowledge it with.
  /// Nothing when other pieces have taken its place meanwhile.
  std::optional<uint64_t> End(const PieceHeader& piece, IncomingBuffer& buffer);

  /// The connection of `carrier` has ended: gives up the buffers that no live connection carries.
  void Leave(Carrier& carrier);
  /// Gives up every buffer.
  void Clear();

 private:
  // Under the lock.
  bool HasRoomFor(uint64_t size) const;
  static void Carry(Carrier& carrier, const std::shared_ptr<IncomingBuffer>& buffer);
  /// Takes the buffer out of the table, which may destroy it.
  void Forget(IncomingBuffer& buffer);
  /// The same for a buffer that will not be completed, and tells the owner.
  void GiveUp(IncomingBuffer& buffer);

  const ParallelSocketListener::AllocateWithStatus allocate_;
  const ParallelSocketListener::Completed completed_;
  const ParallelSocketListener::Abandoned abandoned_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<IncomingBuffer>> buffers_;
  /// The sizes of those buffers together.
  uint64_t bytes_ = 0;
};

}  // namespace QZ
