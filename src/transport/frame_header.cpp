#include "transport/frame_header.h"

#include <cassert>

namespace QZ {

std::string makePongFrame(std::span<const uint8_t> payload) {
  assert(payload.size() <= kMaxControlPayloadSize);
  std::string frame;
  frame.push_back(static_cast<char>(FrameBits::kFinal | static_cast<uint8_t>(Opcode::kPong)));
  frame.push_back(static_cast<char>(payload.size()));
  frame.append(payload.begin(), payload.end());
  return frame;
}

}  // namespace QZ
