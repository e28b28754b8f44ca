#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/node/node_id.h>

#include "engine/channel_impl.h"
#include "node/node_id_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {

NodeId::NodeId() : impl_(std::make_shared<NodeIdImpl>()) {}

NodeId::NodeId(Engine& engine, const Client& peer)
    : impl_(std::make_shared<NodeIdImpl>(engine, peer, NodeIdImpl::Origin{}, nullptr)) {}

Status NodeId::GetStatus() const { return impl_->GetStatus(); }

ResultCode NodeId::Close() const { return impl_->Close(false); }

ResultCode NodeId::CloseWithReducedTimeout() const { return impl_->Close(true); }

ResultCode NodeId::OnStatusChange(StatusCallback callback) {
  if (GetStatus() != Status::kClosed) return kFail;
  impl_->SetCallbackUnconditionally(std::move(callback));
  return kOk;
}

NodeId::StatusCallback NodeId::GetOnStatusChange() const { return impl_->GetCallback(); }

ResultCode NodeId::UnregisterOnStatusChange() {
  impl_->SetCallbackUnconditionally(nullptr);
  return kOk;
}

ChannelId NodeId::ToChannelId() const { return impl_->ToChannelId(); }

std::string NodeId::GetUniqueName() const { return impl_->GetChannelUid().GetStringView(); }

// What the classes of the lower layers offer about node ids.

bool ChannelId::operator==(const NodeId& other) const { return *this == other.ToChannelId(); }

NodeId Channel::ToNodeId() const { return impl_ ? NodeId(impl_->GetEngine(), impl_->GetClient()) : NodeId(); }

ResultCode BinaryWriter::WriteNodeId(const NodeId& id) { return id.GetImpl()->Write(*this); }

ResultCode BinaryReader::ReadNodeId(NodeId& id, const Node& node) {
  return NodeImpl::Of(node).GetParts().selections.ReadNodeId(*this, id) ? kOk : kFail;
}

}  // namespace QZ
