#pragma once

#include <cstdint>

namespace QZ {

/// State of the link behind a `NodeId` or a `Channel`.
enum class Status : std::int32_t {
  kPending = 0,    ///< Not connected yet; messages wait.
  kConnected = 1,  ///< Messages flow.
  kClosed = 2,     ///< Gone for good; messages are refused.
};

}  // namespace QZ
