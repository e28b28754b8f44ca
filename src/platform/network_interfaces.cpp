#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <memory>
#include <set>

#include "platform/file_system.h"
#include "platform/kernel_text.h"

namespace QZ::Platform {
namespace {

template <typename Visit>
void forEachActiveEntry(Visit visit) {
  ifaddrs* first = nullptr;
  if (::getifaddrs(&first) != 0) return;
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, ::freeifaddrs);
  for (const ifaddrs* entry = first; entry; entry = entry->ifa_next) {
    if ((entry->ifa_flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING)) visit(*entry);
  }
}

const in6_addr& ipv6Of(const sockaddr* address) {
  return reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
}

std::string toText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&ipv6Of(address))) {
    ::inet_ntop(AF_INET, &ipv6Of(address).s6_addr32[3], text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &ipv6Of(address), text, sizeof text);
  }
  return text;
}

uint64_t bitsPerSecondOf(const std::string& name) {
  constexpr uint64_t kMegabit = 1'000'000;
  return toNumber(readWholeFile("/sys/class/net/" + name + "/speed").value_or("")) * kMegabit;
}

}  // namespace

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> addresses;
  forEachActiveEntry([&](const ifaddrs& entry) {
    if (!entry.ifa_addr) return;
    const bool ipv6 = entry.ifa_addr->sa_family == AF_INET6;
    if (ipv6 && IN6_IS_ADDR_LINKLOCAL(&ipv6Of(entry.ifa_addr))) return;
    if (std::string text = toText(entry.ifa_addr); !text.empty())
      addresses.push_back({std::move(text), ipv6});
  });
  return addresses;
}

std::vector<InterfaceTraffic> interfaceTraffic() {
  constexpr size_t kReceivedField = 1;
  constexpr size_t kSentField = 9;

  std::set<std::string> active;
  forEachActiveEntry([&](const ifaddrs& entry) { active.insert(entry.ifa_name); });

  std::vector<InterfaceTraffic> traffic;
  const std::string table = readWholeFile("/proc/net/dev").value_or("");
  for (const std::string_view line : splitFields(table, "\n")) {
    const auto fields = splitFields(line, " :");
    if (fields.size() <= kSentField) continue;
    const std::string name(fields[0]);
    if (!active.contains(name)) continue;
    traffic.push_back(
        {name, toNumber(fields[kReceivedField]), toNumber(fields[kSentField]), bitsPerSecondOf(name)});
  }
  return traffic;
}

std::string localAddressOf(int socket) {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  return ::getsockname(socket, address, &size) == 0 ? toText(address) : std::string();
}

}  // namespace QZ::Platform
