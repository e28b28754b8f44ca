/*
 * Assembles buffers from pieces that several connections deliver at once. A piece passes through
 * Begin, which finds or allocates its buffer, then Receive for its bytes, then End, which counts
 * it and completes the buffer with the last one. Leave and Clear give up what stays unfinished.
 * The table's mutex guards the counts and is held during callbacks, so these must not call back
 * into the table; it is taken before a buffer's own lock.
 */
#include "transport/incoming_buffers.h"

#include <algorithm>
#include <array>
#include <exception>

#include "transport/socket.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

constexpr size_t kDiscardStep = 65536;

}  // namespace

int IncomingBuffer::Receive(Socket& socket, uint64_t offset, uint64_t length) {
  // Shared, so connections can fill different parts together. It is held through the read, which
  // makes Seal wait for it.
  const std::shared_lock lock(writing_);
  if (sealed_) return ByteStream::kLost;
  if (data_ != nullptr) return socket.Recv(data_ + offset, length);
  std::array<char, kDiscardStep> discarded;
  // The bytes must still be taken off the stream to reach what follows them. With 100000 left, one
  // call takes at most 65536.
  return socket.Recv(discarded.data(), std::min<uint64_t>(length, discarded.size()));
}

void IncomingBuffer::Seal() {
  const std::lock_guard lock(writing_);
  sealed_ = true;
}

std::shared_ptr<IncomingBuffer> IncomingBuffers::Begin(const PieceHeader& piece, Carrier& carrier) {
  if (!piece.LiesWithinBuffer()) return nullptr;
  const std::lock_guard lock(mutex_);
  if (const auto found = buffers_.find(piece.id); found != buffers_.end()) {
    const IncomingBuffer& buffer = *found->second;
    // missing_ falls only in End. With 100 bytes in total and 70 counted, a piece of 40 is refused
    // and one of 30 accepted.
    if (piece.totalSize != buffer.size_ || piece.length > buffer.missing_) return nullptr;
    Carry(carrier, found->second);
    return found->second;
  }
  if (!HasRoomFor(piece.totalSize)) return nullptr;

  uint64_t status = 0;
  char* data = nullptr;
  try {
    data = allocate_(piece.id, piece.totalSize, status);
  } catch (const std::exception&) {
    return nullptr;  // The size is the peer's choice: an absurd one must cost it only its connection.
  }
  auto buffer = std::make_shared<IncomingBuffer>(piece.id, data, piece.totalSize, status);
  buffers_.emplace(piece.id, buffer);
  bytes_ += piece.totalSize;
  Carry(carrier, buffer);
  return buffer;
}

std::optional<uint64_t> IncomingBuffers::End(const PieceHeader& piece, IncomingBuffer& buffer) {
  const std::lock_guard lock(mutex_);
  // sealed_ can be read without the buffer's lock, since it is set only while the table's mutex is
  // held too.
  if (buffer.sealed_ || piece.length > buffer.missing_) return std::nullopt;
  buffer.missing_ -= piece.length;
  // Pieces before the last are acknowledged with 0; only the last gets the status from the
  // allocation.
  if (buffer.missing_ > 0) return 0;

  // Sealing first means no read is still writing when the owner hears of completion. The caller
  // must hold its own reference, as status_ is read afterwards.
  Forget(buffer);
  if (completed_) completed_(piece.id);
  return buffer.status_;
}

void IncomingBuffers::Leave(Carrier& carrier) {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<IncomingBuffer>& buffer : carrier.buffers_) {
    // With two carriers, the first to leave lowers the count to 1 and the second gives the buffer
    // up.
    if (!buffer->sealed_ && --buffer->carriers_ == 0) GiveUp(*buffer);
  }
  carrier.buffers_.clear();
}

// Connections may still list these buffers; being sealed, they are passed over by a later Leave.
void IncomingBuffers::Clear() {
  const std::lock_guard lock(mutex_);
  while (!buffers_.empty()) GiveUp(*buffers_.begin()->second);
}

bool IncomingBuffers::HasRoomFor(uint64_t size) const {
  // Subtracting avoids the overflow that adding a huge size to bytes_ could cause. bytes_ stays
  // within the bound because each buffer passes this test first.
  return buffers_.size() < StrangerBounds::kParallelUnfinishedBuffers &&
         size <= StrangerBounds::kParallelUnfinishedBytes - bytes_;
}

void IncomingBuffers::Carry(Carrier& carrier, const std::shared_ptr<IncomingBuffer>& buffer) {
  // A connection counts once per buffer however many pieces it brings, since Leave subtracts once.
  if (std::ranges::find(carrier.buffers_, buffer) != carrier.buffers_.end()) return;
  // Finished ones need not be remembered; this keeps the list within the listener's bound.
  std::erase_if(carrier.buffers_, [](const auto& carried) { return carried->sealed_; });
  carrier.buffers_.push_back(buffer);
  ++buffer->carriers_;
}

void IncomingBuffers::Forget(IncomingBuffer& buffer) {
  buffer.Seal();
  bytes_ -= buffer.size_;
  const uint64_t id = buffer.id_;  // The table may hold the last reference to the buffer.
  buffers_.erase(id);
}

void IncomingBuffers::GiveUp(IncomingBuffer& buffer) {
  const uint64_t id = buffer.id_;
  Forget(buffer);
  if (abandoned_) abandoned_(id);
}

}  // namespace QZ
