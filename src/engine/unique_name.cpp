/*
 * Names a channel together with its peer that is not the initiator, so that both ends arrive at
 * the same name, and converts this to and from text in JSON. The text is the channel's own,
 * followed by a slash and the peer if there is one.
 */
#include <utility>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/unique_name.h>

namespace QZ {
namespace {

constexpr std::string_view kMember = "uniqueName";

}  // namespace

UniqueName::UniqueName(ChannelUid channel, std::optional<NodeUid> peer)
    : channel_(std::move(channel)), peer_(std::move(peer)) {}

UniqueName UniqueName::From(const ChannelUid& channel, const NodeUid& self,
                            const std::optional<NodeUid>& peer) {
  // With initiator A and peer B, A stores its peer and B stores itself, so both hold B.
  return {channel, self == channel.GetInitiator() ? peer : self};
}

UniqueName UniqueName::From(const JSON::JIStream& object) {
  const StringView text = object.ReadStringView(kMember);
  const std::size_t last = text.rfind('/');
  if (last == StringView::npos) return {};
  // A single slash belongs to the channel uid: `A/7` has no peer, while `A/7/B` splits into `A/7`
  // and `B`.
  if (text.find('/') == last) return {ChannelUid(text), std::nullopt};
  return {ChannelUid(text.Sub(0, last)), NodeUid::FromText(text.Sub(last + 1))};
}

std::optional<NodeUid> UniqueName::GetPeerUid(const NodeUid& self) const {
  // Reverses the choice made in `From`: whoever is not the initiator gets the initiator, whatever
  // `peer_` holds.
  return self == channel_.GetInitiator() ? peer_ : channel_.GetInitiator();
}

std::string UniqueName::ToString() const { return ToString(channel_, peer_); }

std::string UniqueName::ToString(const ChannelUid& channel, const std::optional<NodeUid>& peer) {
  std::string text = channel.GetStringView().ToString();
  if (peer) text.append("/").append(peer->GetStringView().ToStd());
  return text;
}

std::string UniqueName::ToStringForTraces() const { return channel_.GetStringView().ToString(); }

void UniqueName::Serialize(JSON::JOStream& object) const { Serialize(object, channel_, peer_); }

void UniqueName::Serialize(JSON::JOStream& object, const ChannelUid& channel,
                           const std::optional<NodeUid>& peer) {
  object.Add(kMember, ToString(channel, peer));
}

}  // namespace QZ
