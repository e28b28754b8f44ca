#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "transport/port_ranges.h"

namespace QZ {

/// A `Listener` on the first port of `ranges` that can be opened; null when none can, and then `error` is
/// the system's error number for the last port tried, 0 when it gave none. `extra` goes on to
/// `Listener::Create`.
template <typename Listener, typename... Extra>
std::shared_ptr<Listener> listenOnFirstFreePortOrError(std::string_view ranges, bool secure, bool loopback,
                                                       int& error, const Extra&... extra) {
  // A TCP port is 16 bits; the system refuses a larger one without an error number of its own.
  constexpr int kHighestPort = 65535;
  PortRanges ports(ranges);
  error = 0;
  for (int port = ports.Next(); port != PortRanges::kNoPort; port = ports.Next()) {
    if (port > kHighestPort) {
      error = ERANGE;
      continue;
    }
    errno = 0;
    if (auto listener = Listener::Create(port, secure, loopback, extra...)) return listener;
    error = errno;
  }
  return nullptr;
}

template <typename Listener, typename... Extra>
std::shared_ptr<Listener> listenOnFirstFreePort(std::string_view ranges, bool secure, bool loopback,
                                                const Extra&... extra) {
  int error = 0;
  return listenOnFirstFreePortOrError<Listener>(ranges, secure, loopback, error, extra...);
}

/// ": Address already in use", to follow a report that no port could be opened; empty for no error number.
inline std::string describeListenError(int error) {
  return error == 0 ? std::string() : ": " + std::error_code(error, std::generic_category()).message();
}

}  // namespace QZ
