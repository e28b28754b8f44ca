#include "engine/reading_pass.h"

#include <algorithm>

#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// Deflate inflates a byte to 1,032 at most.
constexpr std::size_t kMostInflation = 1032;
/// The largest piece: one round's worth of the worst case.
constexpr std::size_t kLargestPiece = 256;
/// Fewer bytes a call would cost a system call for almost nothing.
constexpr std::size_t kSmallestPiece = 16;

struct Pass {
  std::size_t share = StrangerBounds::kReadingRound;
  std::size_t piece = kLargestPiece;
};

thread_local Pass pass;

}  // namespace

void ReadingPass::Begin(std::size_t peers) {
  pass.share = std::clamp<std::size_t>(StrangerBounds::kInflatingPerPass / std::max<std::size_t>(peers, 1), 1,
                                       StrangerBounds::kReadingRound);
  pass.piece = std::clamp(pass.share / kMostInflation, kSmallestPiece, kLargestPiece);
}

std::size_t ReadingPass::GetInflatingShare() { return pass.share; }

std::size_t ReadingPass::GetInflatingPiece() { return pass.piece; }

}  // namespace QZ
