#include "transport/message_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <qz/core/binary.h>

namespace QZ {

MessageBuffer::~MessageBuffer() { std::free(data_); }

bool MessageBuffer::Reserve(size_t count) {
  if (count <= capacity_ - size_) return true;
  if (count > GetAllowance()) return false;

  const size_t capacity = std::min(std::max(size_ + count, 2 * capacity_), limit_);
  void* data = std::realloc(data_, capacity);
  if (data == nullptr) return false;
  data_ = static_cast<uint8_t*>(data);
  capacity_ = capacity;
  return true;
}

Binary MessageBuffer::Take() {
  if (size_ == 0) return {};
  capacity_ = 0;
  return {std::exchange(data_, nullptr), std::exchange(size_, 0), deallocateArrayChar};
}

}  // namespace QZ
