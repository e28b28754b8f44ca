#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QZ {

/// The machine's IPv4 addresses, or without any its IPv6 ones; only the first unless `all`. Loopback,
/// link-local IPv6 and interfaces that are down do not count. With none left, the single entry
/// "ADDRESS_ERROR".
std::vector<std::string> getIPAddresses(bool all);
std::string getPrivateIP();

/// The local IPv4 or IPv6 address of a socket; empty for anything else.
std::string getSocketAddress(int socket);

/// What getNetworkUsage remembers from one call to the next.
struct NetworkUsageState {
  struct Counters {
    uint64_t received = 0;
    uint64_t sent = 0;
  };

  double time = 0;
  std::map<std::string, Counters> interfaces;
};

/// Traffic in percent of the link's speed; 0 when that is unknown.
struct NetworkUsage {
  std::string name;
  double download = 0;
  double upload = 0;
};

/// The traffic since the previous call, for each interface but loopback that was up then and is up now.
std::vector<NetworkUsage> getNetworkUsage(NetworkUsageState& state);

}  // namespace QZ
