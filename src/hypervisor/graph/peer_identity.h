#pragma once

#include <cstdint>
#include <string>

namespace JSON {
class JIStream;
}

namespace QZ {

/// Where a node's process runs, and as whom.
struct PeerIdentity {
  /// Reads a node's declaration, or its description by another hypervisor.
  static PeerIdentity Read(const JSON::JIStream& json, const std::string& defaultHostname = {});

  /// Takes what a launched node says of itself once it connects. A container keeps its uid and the pid of
  /// the tool that runs it, since the pid that it declares belongs to another namespace.
  void Update(const JSON::JIStream& json);

  /// Whether the two could share memory.
  bool SharesHostAndUserWith(const PeerIdentity& other) const {
    return hostname == other.hostname && user == other.user;
  }

  std::string hostname;
  std::string podId;
  std::string user;
  /// The name of the container that the hypervisor launched; empty for any other process.
  std::string processUid;
  /// 0 without a process, -1 for a process whose number is not known here.
  int32_t pid = 0;
  int32_t revision = 0;
};

}  // namespace QZ
