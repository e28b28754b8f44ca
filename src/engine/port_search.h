#pragma once

#include <memory>
#include <string_view>

#include "transport/port_ranges.h"

namespace QZ {

/// A `Listener` on the first port of `ranges` that can be opened; null when none can. `extra` goes on to
/// `Listener::Create`.
template <typename Listener, typename... Extra>
std::shared_ptr<Listener> listenOnFirstFreePort(std::string_view ranges, bool secure, bool loopback,
                                                const Extra&... extra) {
  PortRanges ports(ranges);
  for (int port = ports.Next(); port != PortRanges::kNoPort; port = ports.Next()) {
    if (auto listener = Listener::Create(port, secure, loopback, extra...)) return listener;
  }
  return nullptr;
}

}  // namespace QZ
