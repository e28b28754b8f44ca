#pragma once

#include <optional>
#include <string>

#include <qz/core/export.h>
#include <qz/core/node_uid.h>
#include <qz/engine/channel_uid.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// A channel together with the node that did not open it, when that is known, so that both ends and the
/// hypervisor name a connection alike. In JSON it is the member "uniqueName".
class QZ_API UniqueName {
 public:
  UniqueName() = default;

  /// The name of `channel` as known to node `self`, whose other end is `peer`.
  static UniqueName From(const ChannelUid& channel, const NodeUid& self, const std::optional<NodeUid>& peer);
  static UniqueName From(const NodeUid& initiator, const Criterion& criterion,
                         const std::optional<NodeUid>& peer);
  /// The undefined name when the member is absent or holds no "/".
  static UniqueName From(const JSON::JIStream& object);

  const ChannelUid& GetChannelUid() const { return channel_; }
  /// The other end as seen from `self`.
  std::optional<NodeUid> GetPeerUid(const NodeUid& self) const;

  /// The channel's text, then "/" and the peer when there is one.
  std::string ToString() const;
  static std::string ToString(const ChannelUid& channel, const std::optional<NodeUid>& peer);
  /// The channel's text alone.
  std::string ToStringForTraces() const;

  void Serialize(JSON::JOStream& object) const;
  static void Serialize(JSON::JOStream& object, const ChannelUid& channel,
                        const std::optional<NodeUid>& peer);

 private:
  UniqueName(ChannelUid channel, std::optional<NodeUid> peer);

  ChannelUid channel_;
  std::optional<NodeUid> peer_;
};

}  // namespace QZ
