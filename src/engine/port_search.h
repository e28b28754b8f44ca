#pragma once

#include <memory>
#include <string_view>

#include "transport/port_ranges.h"

namespace QZ {

/// A `Listener` on the first port of `ranges` that can be opened; null when none can.
template <typename Listener>
std::shared_ptr<Listener> listenOnFirstFreePort(std::string_view ranges, bool secure, bool loopback) {
  PortRanges ports(ranges);
  for (int port = ports.Next(); port != PortRanges::kNoPort; port = ports.Next()) {
    if (auto listener = Listener::Create(port, secure, loopback)) return listener;
  }
  return nullptr;
}

}  // namespace QZ
