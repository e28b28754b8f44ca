#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <qz/core/binary.h>

namespace QZ {

/// One growing block of bytes that ends up as a Binary without a copy. Its size is up to a peer, so it has a
/// limit, reports a failed allocation instead of throwing, and never touches room that is not filled. A block
/// that is reserved whole at once is a recycled one, which spares a stream of large messages the faults of
/// fresh memory; it returns to the pool only once every Binary taken from it is gone.
class MessageBuffer {
 public:
  explicit MessageBuffer(size_t limit) : limit_(limit) {}
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;
  ~MessageBuffer();

  size_t GetSize() const { return size_; }
  /// How many more bytes the limit allows.
  size_t GetAllowance() const { return limit_ - size_; }

  /// Makes room for at least `count` more bytes. False when that passes the limit or memory is short.
  [[nodiscard]] bool Reserve(size_t count);
  std::span<uint8_t> GetRoom() { return {data_ + size_, capacity_ - size_}; }
  /// Counts the first `count` bytes of the room as filled.
  void Commit(size_t count) { size_ += count; }
  void DropLast(size_t count) { size_ -= count; }

  /// Hands the bytes over and starts afresh.
  Binary Take();

 private:
  const size_t limit_;
  /// Owns `data_` until the buffer grows; after that `data_` is the allocator's.
  Binary block_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace QZ
