/*
 * Identifies a channel by its engine's address and its client id, held in an immutable-by-use
 * record that copies of the id can share; the `ChannelUid` travels along as text and takes no part
 * in comparisons.
 */
#include <utility>

#include <qz/engine/channel_id.h>
#include <qz/engine/channel_uid.h>

#include "engine/client_id.h"

namespace QZ {

struct ChannelIdImpl {
  std::uintptr_t engine;
  ClientId client;
  ChannelUid uid;
};

namespace {

/// What ids are compared by. Without an engine an address means nothing.
std::pair<std::uintptr_t, ClientId> keyOf(const std::shared_ptr<const ChannelIdImpl>& impl) {
  if (!impl || impl->engine == 0) return {};
  return {impl->engine, impl->client};
}

}  // namespace

ChannelId::ChannelId(const Engine* engine, std::uint64_t client, const ChannelUid& uid)
    : impl_(std::make_shared<ChannelIdImpl>(
          ChannelIdImpl{reinterpret_cast<std::uintptr_t>(engine), client, uid})) {}

bool ChannelId::operator==(const ChannelId& other) const { return keyOf(impl_) == keyOf(other.impl_); }
bool ChannelId::operator<(const ChannelId& other) const { return keyOf(impl_) < keyOf(other.impl_); }

StringView ChannelId::GetStringView() const { return impl_ ? impl_->uid.GetStringView() : StringView(); }
std::uint64_t ChannelId::GetClientId() const { return impl_ ? impl_->client : 0; }

}  // namespace QZ

std::size_t std::hash<QZ::ChannelId>::operator()(const QZ::ChannelId& id) const noexcept {
  // Equal ids must hash alike: an id without an engine equals the default one even if its client
  // is 5, so both give 0.
  return id == QZ::ChannelId() ? 0 : id.GetClientId();
}
