/*
 * Lists the machine's addresses and measures how busy its network links are. Usage is the
 * difference between two readings: the caller's state holds the time and byte counters of the
 * previous call, and getNetworkUsage compares against them and then replaces them. A fresh state
 * therefore yields an empty list and only sets the baseline.
 */
#include "system/network_information.h"

#include <qz/core/clock.h>

#include "platform/network_interfaces.h"

namespace QZ {
namespace {

/// 0 also for a counter that was reset.
double percentOfLink(uint64_t bytesNow, uint64_t bytesBefore, uint64_t bitsPerSecond, double seconds) {
  // Link speeds count bits and the counters bytes: 1,000,000,000 bits per second over 2 seconds is
  // 250,000,000 bytes, so 25,000,000 more bytes give 10 percent.
  const double capacity = static_cast<double>(bitsPerSecond) * seconds / 8;
  return capacity > 0 && bytesNow > bytesBefore ? static_cast<double>(bytesNow - bytesBefore) * 100 / capacity
                                                : 0;
}

}  // namespace

std::vector<std::string> getIPAddresses(bool all) {
  const std::vector<Platform::InterfaceAddress> addresses = Platform::interfaceAddresses();
  for (const bool ipv6 : {false, true}) {
    std::vector<std::string> kept;
    for (const Platform::InterfaceAddress& address : addresses) {
      if (address.ipv6 == ipv6 && (all || kept.empty())) kept.push_back(address.text);
    }
    if (!kept.empty()) return kept;
  }
  return {"ADDRESS_ERROR"};
}

std::string getPrivateIP() { return getIPAddresses(false).front(); }

std::string getSocketAddress(int socket) { return Platform::localAddressOf(socket); }

std::vector<NetworkUsage> getNetworkUsage(NetworkUsageState& state) {
  NetworkUsageState current{.time = getCurrentTime()};
  const double seconds = current.time - state.time;

  std::vector<NetworkUsage> usage;
  for (const Platform::InterfaceTraffic& link : Platform::interfaceTraffic()) {
    current.interfaces[link.name] = {link.bytesReceived, link.bytesSent};
    const auto before = state.interfaces.find(link.name);
    if (before == state.interfaces.end()) continue;
    usage.push_back({link.name,
                     percentOfLink(link.bytesReceived, before->second.received, link.bitsPerSecond, seconds),
                     percentOfLink(link.bytesSent, before->second.sent, link.bitsPerSecond, seconds)});
  }
  // Replacing the whole map also drops interfaces that are gone, so one that returns later starts
  // without a baseline.
  state = std::move(current);
  return usage;
}

}  // namespace QZ
