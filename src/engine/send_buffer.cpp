#include "engine/send_buffer.h"

#include <algorithm>

namespace QZ {
namespace {

/// Up to this size, copying a piece is cheaper than having the system gather it.
constexpr std::size_t kMaxCopiedPiece = 2048;
/// What an idle connection may keep allocated.
constexpr std::size_t kKeptCapacity = 4096;

}  // namespace

void SendBuffer::Append(std::string_view bytes) {
  copied_.append(bytes);
  size_ += bytes.size();
}

void SendBuffer::Append(const Binary& bytes) {
  for (const Binary& piece : bytes.GetPieces()) {
    if (piece.GetSize() <= kMaxCopiedPiece) {
      Append(piece.View().ToStd());
    } else {
      segments_.push_back({copied_.size() - copiedInSegments_, piece, piece.GetSize()});
      copiedInSegments_ = copied_.size();
      size_ += piece.GetSize();
    }
  }
}

std::span<const ConstBuffer> SendBuffer::GetPieces() {
  pieces_.clear();
  std::size_t skip = consumed_;
  const auto add = [&](std::string_view bytes) {
    const std::size_t skipped = std::min(skip, bytes.size());
    skip -= skipped;
    if (skipped < bytes.size()) pieces_.push_back({bytes.data() + skipped, bytes.size() - skipped});
  };
  std::string_view copied = copied_;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    add(copied.substr(0, segment.copiedSize));
    copied.remove_prefix(segment.copiedSize);
    if (i < firstHeld_) {
      skip -= segment.sharedSize;  // Written whole, and let go of.
    } else {
      add(segment.shared.View());
    }
  }
  add(copied);
  return pieces_;
}

void SendBuffer::Consume(std::size_t count) {
  consumed_ += count;
  size_ -= count;
  if (size_ > 0) return ReleaseWritten();
  consumed_ = copiedInSegments_ = 0;
  firstHeld_ = firstHeldStart_ = writtenOfHeld_ = 0;
  segments_.clear();
  copied_.clear();
  if (copied_.capacity() > kKeptCapacity) copied_.shrink_to_fit();
}

/// A peer that reads slowly would otherwise keep every piece queued since its buffer was last empty.
void SendBuffer::ReleaseWritten() {
  for (; firstHeld_ < segments_.size(); ++firstHeld_) {
    Segment& segment = segments_[firstHeld_];
    const std::size_t pieceStart = firstHeldStart_ + segment.copiedSize;
    if (pieceStart + segment.sharedSize > consumed_) {
      writtenOfHeld_ = consumed_ > pieceStart ? consumed_ - pieceStart : 0;
      return;
    }
    segment.shared = {};
    firstHeldStart_ = pieceStart + segment.sharedSize;
  }
  writtenOfHeld_ = 0;
}

}  // namespace QZ
