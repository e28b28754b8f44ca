#include "transport/incoming_buffers.h"

#include <algorithm>
#include <array>
#include <exception>

#include "transport/socket.h"

namespace QZ {
namespace {

constexpr size_t kDiscardStep = 65536;

}  // namespace

int IncomingBuffer::Receive(Socket& socket, uint64_t offset, uint64_t length) {
  const std::shared_lock lock(writing_);
  if (sealed_) return ByteStream::kLost;
  if (data_ != nullptr) return socket.Recv(data_ + offset, length);
  std::array<char, kDiscardStep> discarded;
  return socket.Recv(discarded.data(), std::min<uint64_t>(length, discarded.size()));
}

void IncomingBuffer::Seal() {
  const std::lock_guard lock(writing_);
  sealed_ = true;
}

std::shared_ptr<IncomingBuffer> IncomingBuffers::Begin(const PieceHeader& piece) {
  if (!piece.LiesWithinBuffer()) return nullptr;
  const std::lock_guard lock(mutex_);
  if (const auto found = buffers_.find(piece.id); found != buffers_.end()) {
    const IncomingBuffer& buffer = *found->second;
    return piece.totalSize == buffer.size_ && piece.length <= buffer.missing_ ? found->second : nullptr;
  }

  uint64_t status = 0;
  char* data = nullptr;
  try {
    data = allocate_(piece.id, piece.totalSize, status);
  } catch (const std::exception&) {
    return nullptr;  // The size is the peer's choice: an absurd one must cost it only its connection.
  }
  return buffers_[piece.id] = std::make_shared<IncomingBuffer>(data, piece.totalSize, status);
}

std::optional<uint64_t> IncomingBuffers::End(const PieceHeader& piece, IncomingBuffer& buffer) {
  const std::lock_guard lock(mutex_);
  if (buffer.sealed_ || piece.length > buffer.missing_) return std::nullopt;
  buffer.missing_ -= piece.length;
  if (buffer.missing_ > 0) return 0;

  buffer.Seal();
  buffers_.erase(piece.id);
  if (completed_) completed_(piece.id);
  return buffer.status_;
}

void IncomingBuffers::Clear() {
  const std::lock_guard lock(mutex_);
  buffers_.clear();
}

}  // namespace QZ
