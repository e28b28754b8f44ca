#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>

#include "transport/byte_stream.h"

namespace QZ {

/// Whole frames on their way into a socket, ready for one gathered write. Small pieces are copied together;
/// large ones are only referred to. It is filled, then emptied, then filled again.
class SendBuffer {
 public:
  /// Past this size it takes no more: what it holds then is about as much as this.
  static constexpr std::size_t kFullSize = 128 * 1024;

  void Append(std::string_view bytes);
  void Append(const Binary& bytes);

  bool Empty() const { return size_ == 0; }
  /// Whether adding more would no longer make the write cheaper.
  bool IsFull() const { return size_ >= kFullSize; }
  std::size_t GetSize() const { return size_; }
  /// What it keeps in memory: the bytes left, and the part already written of a large piece that is not
  /// written whole yet. A large piece goes as soon as it is written whole.
  std::size_t GetHeldSize() const { return size_ + writtenOfHeld_; }

  /// What is left to write; valid until the next change.
  std::span<const ConstBuffer> GetPieces();
  /// Drops the first `count` bytes.
  void Consume(std::size_t count);

 private:
  /// The next `copiedSize` bytes of `copied_`, then `sharedSize` bytes of `shared`, which is let go of once
  /// they are written.
  struct Segment {
    std::size_t copiedSize = 0;
    Binary shared;
    std::size_t sharedSize = 0;
  };

  void ReleaseWritten();

  std::string copied_;
  std::vector<Segment> segments_;
  std::size_t copiedInSegments_ = 0;
  std::size_t consumed_ = 0;
  std::size_t size_ = 0;
  /// The first segment whose piece is held, and where that segment begins among the bytes appended.
  std::size_t firstHeld_ = 0;
  std::size_t firstHeldStart_ = 0;
  std::size_t writtenOfHeld_ = 0;
  std::vector<ConstBuffer> pieces_;
};

}  // namespace QZ
