#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Both lists leave out loopback and the interfaces that are down.

namespace QZ::Platform {

struct InterfaceAddress {
  std::string text;
  bool ipv6 = false;
};

struct InterfaceTraffic {
  std::string name;
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;
  /// 0 when unknown.
  uint64_t bitsPerSecond = 0;
};

/// Without the link-local IPv6 addresses, which mean nothing to another machine.
std::vector<InterfaceAddress> interfaceAddresses();
std::vector<InterfaceTraffic> interfaceTraffic();

/// The local address of an IPv4 or IPv6 socket; otherwise empty. An IPv4 connection gives a dotted address,
/// also when an IPv6 listener accepted it.
std::string localAddressOf(int socket);

}  // namespace QZ::Platform
