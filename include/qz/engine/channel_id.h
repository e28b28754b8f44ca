#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

class ChannelUid;
class Engine;
class NodeId;
struct ChannelIdImpl;

/// The identity of a peer of one node: comparable, hashable, and safe to keep after the peer or the node has
/// gone. Immutable.
class QZ_API ChannelId {
 public:
  /// Names nobody; equal to every other id that belongs to no node.
  ChannelId() = default;
  /// For the library: the peer with address `client` of `engine`, which may be null and is only compared.
  ChannelId(const Engine* engine, std::uint64_t client, const ChannelUid& uid);

  bool operator==(const ChannelId& other) const;
  bool operator==(const NodeId& other) const;
  bool operator<(const ChannelId& other) const;

  /// The text of the channel's uid; valid as long as a copy of this id lives.
  StringView GetStringView() const;
  /// For the library: the peer's address, 0 for the default id.
  std::uint64_t GetClientId() const;

 private:
  std::shared_ptr<const ChannelIdImpl> impl_;
};

}  // namespace QZ

template <>
struct QZ_API std::hash<QZ::ChannelId> {
  std::size_t operator()(const QZ::ChannelId& id) const noexcept;
};
