#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include <qz/transport/parallel_socket_listener.h>

#include "transport/piece_header.h"

namespace QZ {

class Socket;

/// One buffer that a ParallelSocketListener is filling, from several connections at once.
class IncomingBuffer {
 public:
  IncomingBuffer(char* data, uint64_t size, uint64_t status)
      : data_(data), size_(size), status_(status), missing_(size) {}

  /// Reads at most `length` bytes to `offset`, or discards them when there is no place for the buffer.
  /// Returns what Socket::Recv does, and -1 once the buffer is complete.
  int Receive(Socket& socket, uint64_t offset, uint64_t length);

 private:
  friend class IncomingBuffers;

  /// Waits for the reads in progress and refuses later ones: pieces that overlap can outlast the completion.
  void Seal();

  char* const data_;
  const uint64_t size_;
  const uint64_t status_;
  uint64_t missing_;  // Guarded by the table's mutex.
  std::shared_mutex writing_;
  bool sealed_ = false;
};

/// The unfinished buffers of a listener, by id. Thread-safe; the callbacks never run concurrently.
class IncomingBuffers {
 public:
  IncomingBuffers(ParallelSocketListener::AllocateWithStatus allocate,
                  ParallelSocketListener::Completed completed)
      : allocate_(std::move(allocate)), completed_(std::move(completed)) {}

  /// The buffer of a piece, allocated if this is its first. Null when the piece does not fit it.
  std::shared_ptr<IncomingBuffer> Begin(const PieceHeader& piece);

  /// Counts a piece that has arrived in full, and returns the status to acknowledge it with.
  /// Nothing when other pieces have taken its place meanwhile.
  std::optional<uint64_t> End(const PieceHeader& piece, IncomingBuffer& buffer);

  void Clear();

 private:
  const ParallelSocketListener::AllocateWithStatus allocate_;
  const ParallelSocketListener::Completed completed_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<IncomingBuffer>> buffers_;
};

}  // namespace QZ
