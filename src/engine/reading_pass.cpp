#include "engine/reading_pass.h"

#include <algorithm>

#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// Deflate inflates a byte to 1,032 at most.
constexpr std::size_t kMostInflation = 1032;
/// What one stranger may inflate in a round however few share the pass: a few milliseconds of the thread.
constexpr std::size_t kLargestShare = StrangerBounds::kInflatingPerPass / 4;
/// The largest piece: the largest share's worth of the worst case.
constexpr std::size_t kLargestPiece = kLargestShare / kMostInflation;
/// With fewer bytes, a system call would bring almost nothing.
constexpr std::size_t kSmallestPiece = 16;

struct Pass {
  /// The strangers that have inflated in this pass, and in the last one.
  std::size_t inflating = 0;
  std::size_t inflatedLast = 1;
};

thread_local Pass pass;

}  // namespace

void ReadingPass::Begin() {
  pass.inflatedLast = std::max<std::size_t>(pass.inflating, 1);
  pass.inflating = 0;
}

std::size_t ReadingPass::TakeInflatingShare() {
  ++pass.inflating;
  const std::size_t sharing = std::max(pass.inflatedLast, pass.inflating);
  return std::min(StrangerBounds::kInflatingPerPass / sharing, kLargestShare);
}

std::size_t ReadingPass::GetInflatingPiece(std::size_t share) {
  return std::clamp(share / kMostInflation, kSmallestPiece, kLargestPiece);
}

}  // namespace QZ
