#pragma once

#include <memory>
#include <utility>

#include <qz/auth/channel_infos.h>
#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/node/criterion.h>
#include <qz/node/message_balancer.h>
#include <qz/node/node_id.h>
#include <qz/node/select_options.h>

namespace QZ {

class NodePoolImpl;

/// One node's handle on the nodes that share a name, as given by `Node::Connect`. Copies are interchangeable.
/// Thread-safe. Every call gives `kFail` on a default handle, and once the node has stopped.
class QZ_API NodePool {
 public:
  NodePool() = default;
  /// For the library's own use.
  explicit NodePool(std::shared_ptr<NodePoolImpl> impl) : impl_(std::move(impl)) {}

  /// Asks the hypervisor for a node of the pool, and returns at once with `id` pending. It can be sent to
  /// right away, and later becomes connected or, when the selection is refused or times out, closed. The
  /// status callback that `id` had is carried over. The node stays selected until the id is closed.
  ///
  /// The criterion gets a new unique number, so that it can serve again; don't share it between threads.
  /// `kFail`, leaving `id` as it was, without a hypervisor and for an empty identifier.
  ResultCode Select(NodeId& id, const SelectOptions& options = {});
  ResultCode Select(NodeId& id, const Criterion& criterion,
                    const ChannelInfos& onBehalfOf = ChannelInfos::none);
  ResultCode Select(NodeId& id, const ChannelInfos& onBehalfOf);

  /// Makes a balancer over the pool, and asks the hypervisor to connect all its members, present and future.
  ResultCode CreateMessageBalancer(MessageBalancer& balancer, MessageBalancer::AnswerPolicy policy = {});

  /// For the library's own use; null for a default handle.
  const std::shared_ptr<NodePoolImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<NodePoolImpl> impl_;
};

}  // namespace QZ
