#pragma once

#include <cstdint>
#include <string>

#include <qz/core/node_uid.h>
#include <qz/core/result_code.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class BinaryReader;
class BinaryWriter;

/// Names one hypervisor of a grid. Equality and order ignore the uuid, so a hypervisor restarted on the same
/// host and port keeps its address.
struct HypervisorAddress {
  HypervisorAddress() = default;
  HypervisorAddress(std::string host, uint32_t portNumber, NodeUid uid);

  /// The members "hostname", "port" and "uuid".
  void Read(const JSON::JIStream& json);
  void Serialize(JSON::JOStream& json) const;

  /// The port and the host name. The uuid is not written, and reading leaves it as it is.
  ResultCode Read(BinaryReader& reader);
  ResultCode Write(BinaryWriter& writer) const;

  /// "host:port".
  std::string ToString() const;
  uint32_t GetPort() const { return port; }

  /// -1, 0 or 1: by port, then by the bytes of the host name.
  int Compare(const HypervisorAddress& other) const;
  bool operator==(const HypervisorAddress& other) const { return Compare(other) == 0; }
  bool operator<(const HypervisorAddress& other) const { return Compare(other) < 0; }

  std::string hostname;
  uint32_t port = 0;
  NodeUid uuid = nullptr;
};

}  // namespace QZ
