#pragma once

#include <cstddef>

namespace QZ {

/// How much of a compressed message each stranger may inflate in one pass of an I/O thread over its ready
/// peers. Each one's round is bounded (`StrangerBounds::kReadingRound`), but a crowd of them, read one after
/// the other, would keep every other peer waiting for all their rounds. So the strangers that inflate in a
/// pass share `StrangerBounds::kInflatingPerPass`: each is given an equal part of it for as many as inflated
/// in the last pass, or as have so far in this one if they are more, and reads its compressed bytes in pieces
/// small enough that the last one cannot inflate far past that part. Every stranger goes on in every pass,
/// and a pass costs a few times the bound at most. Per thread; a thread that never begins a pass reads as if
/// a single stranger inflated in each.
class ReadingPass {
 public:
  /// On the I/O thread, before it reads its ready peers.
  static void Begin();
  /// A stranger begins a round in the middle of a compressed message: what that message may grow by in it.
  static std::size_t TakeInflatingShare();
  /// The most compressed bytes to feed the inflater at once in a round of that share.
  static std::size_t GetInflatingPiece(std::size_t share);
};

}  // namespace QZ
