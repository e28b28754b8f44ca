#include "transport/message_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/message_memory.h"

namespace QZ {

MessageBuffer::~MessageBuffer() {
  if (block_.Empty()) std::free(data_);
}

bool MessageBuffer::Reserve(size_t count) {
  if (count <= capacity_ - size_) return true;
  if (count > GetAllowance()) return false;

  const size_t capacity = std::min(std::max(size_ + count, 2 * capacity_), limit_);
  if (data_ == nullptr) {
    // A first block of the whole message comes from the recycled ones when it can.
    block_ = Binary::TryAllocate(capacity);
    if (block_.Empty()) return false;
    data_ = reinterpret_cast<uint8_t*>(block_.GetWritableData());
    capacity_ = capacity;
    return true;
  }

  // Growing: from then on the block is the allocator's own, which may move it without a copy.
  void* data = block_.Empty() ? std::realloc(data_, capacity) : std::malloc(capacity);
  if (data == nullptr) return false;
  if (!block_.Empty()) {
    std::memcpy(data, data_, size_);
    block_ = {};
  }
  data_ = static_cast<uint8_t*>(data);
  capacity_ = capacity;
  return true;
}

Binary MessageBuffer::Take() {
  if (size_ == 0) return {};
  // A message far smaller than its block, as one that the inflater's first step of output was made for,
  // would hold the block while it is counted for its size: it is copied into a block of its own size.
  if (capacity_ > 2 * size_ + kSmallestMessageBlock) {
    if (Binary exact = Binary::TryAllocate(size_); !exact.Empty()) {
      std::memcpy(exact.GetWritableData(), data_, size_);
      if (block_.Empty()) std::free(data_);
      block_ = {};
      data_ = nullptr;
      size_ = capacity_ = 0;
      return exact;
    }
  }
  capacity_ = 0;
  const size_t size = std::exchange(size_, 0);
  uint8_t* data = std::exchange(data_, nullptr);
  if (block_.Empty()) return {data, size, deallocateArrayChar};
  Binary taken = std::move(block_);
  block_ = {};
  taken.Truncate(size);
  return taken;
}

}  // namespace QZ
