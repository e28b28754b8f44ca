/*
 * Builds the pong and close frames as byte strings and judges the status a peer closes with.
 */
#include "transport/frame_header.h"

#include <cassert>

namespace QZ {

std::string makePongFrame(std::span<const uint8_t> payload) {
  assert(payload.size() <= kMaxControlPayloadSize);
  std::string frame;
  frame.push_back(static_cast<char>(FrameBits::kFinal | static_cast<uint8_t>(Opcode::kPong)));
  // At most 125, so the length fits the low seven bits and the mask bit stays clear.
  frame.push_back(static_cast<char>(payload.size()));
  frame.append(payload.begin(), payload.end());
  return frame;
}

std::string makeCloseFrame(CloseStatus status) {
  // The 2 is the payload length and the zeros are room for the status. kNormal, 1000, gives 88 02
  // 03 E8.
  std::string frame{static_cast<char>(FrameBits::kFinal | static_cast<uint8_t>(Opcode::kClose)), 2, 0, 0};
  writeBigEndian16(reinterpret_cast<uint8_t*>(&frame[2]), static_cast<uint16_t>(status));
  return frame;
}

bool isValidCloseStatus(uint16_t status) {
  constexpr uint16_t kFirstDefined = 1000, kLastDefined = 1014, kFirstPrivate = 3000, kLastPrivate = 4999;
  // Reserved, and two that only say what happened without a close frame.
  constexpr uint16_t kReserved = 1004, kNoStatus = 1005, kAbnormal = 1006;
  // 5000 and above fail here; 1015 to 2999 fail below.
  if (status >= kFirstPrivate) return status <= kLastPrivate;
  return status >= kFirstDefined && status <= kLastDefined && status != kReserved && status != kNoStatus &&
         status != kAbnormal;
}

}  // namespace QZ
