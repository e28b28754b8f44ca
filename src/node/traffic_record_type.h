#pragma once

#include <cstdint>
#include <string_view>

namespace QZ {

/// The node of each hypervisor to which the recorders of its nodes report.
inline constexpr std::string_view kMonitorPool = "qz.local.monitor";

/// The "type" of a recorder's JSON record, and the first byte of the binary record that is made of it.
enum class TrafficRecordType : std::uint8_t {
  kSent = 0,      ///< Followed by a copy of the message.
  kReceived = 1,  ///< Followed by a copy of the message.
  kHandlingStart = 2,
  kHandlingEnd = 3,
  kEvent = 4,
  kCompressedSize = 5,
};

}  // namespace QZ
