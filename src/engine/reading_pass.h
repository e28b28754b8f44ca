#pragma once

#include <cstddef>

namespace QZ {

/// How much of a compressed message each stranger may inflate in one pass of an I/O thread over its ready
/// peers. Each one's round is bounded (`StrangerBounds::kReadingRound`), but a crowd of them, read one after
/// the other, would keep every other peer waiting for all their rounds: in a pass over many peers, each is
/// given a part of `StrangerBounds::kInflatingPerPass`, and its compressed bytes are read in pieces small
/// enough that the last piece cannot inflate far past that part. Every stranger so goes on in every pass,
/// and a pass costs little more than the bound. Per thread; a thread that never begins a pass reads as if
/// its pass had a single peer.
class ReadingPass {
 public:
  /// On the I/O thread, before it reads the `peers` that are ready in this pass.
  static void Begin(std::size_t peers);
  /// What a stranger's compressed message may grow by in one round of this pass.
  static std::size_t GetInflatingShare();
  /// The most compressed bytes of a stranger to feed the inflater at once in this pass.
  static std::size_t GetInflatingPiece();
};

}  // namespace QZ
