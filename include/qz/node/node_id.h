#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>
#include <qz/engine/channel_id.h>
#include <qz/engine/status.h>

namespace QZ {

class Client;
class Engine;
class NodeIdImpl;

/// A peer that one node sends to: pending while it is being selected, then connected, and in the end closed.
///
/// Copies share their state and may be used on any thread; one handle must not be assigned, or passed to a
/// selection, while another thread reads it. Destroying an id does not close it. An id is closed as soon as
/// its peer is lost or its node stops, and stays safe to use after the node has been destroyed.
class QZ_API NodeId {
 public:
  /// Given the id and the name of its pool, on the node's compute thread and with no lock held.
  using StatusCallback = std::function<void(const NodeId& id, const StringView& pool)>;

  /// Closed, and nobody's.
  NodeId();
  /// For the library's own use.
  NodeId(Engine& engine, const Client& peer);
  explicit NodeId(std::shared_ptr<NodeIdImpl> impl) : impl_(std::move(impl)) {}

  /// Moving copies, so that no handle is ever empty.
  NodeId(const NodeId&) = default;
  NodeId& operator=(const NodeId&) = default;

  Status GetStatus() const;

  /// Gives the selected node back. Messages that wait in a pending id are dropped, and those already on their
  /// way are not waited for. The id is closed in any case; `kFail` says that there was nothing to give back.
  /// Only this id and its copies close: another id of the same peer, from `Node::GetNodeId`, stays open.
  ResultCode Close() const;
  /// The same, letting the node's pool retire it after its reduced time-out.
  ResultCode CloseWithReducedTimeout() const;

  /// Install the callback on a closed id, and then pass that id to a selection: it is called when the
  /// selection completes, and a last time when it fails or the peer goes away. `kFail` on an id that is in
  /// use.
  ResultCode OnStatusChange(StatusCallback callback);
  /// The same for a callback that takes the pool's name as a `ZRTUnicodeString`.
  template <class Callback>
    requires(std::is_invocable_v<Callback&, const NodeId&, const ZRTUnicodeString&> &&
             !std::is_invocable_v<Callback&, const NodeId&, const StringView&>)
  ResultCode OnStatusChange(Callback callback) {
    return OnStatusChange([callback = std::move(callback)](const NodeId& id, const StringView& pool) mutable {
      callback(id, pool.ToUnicode());
    });
  }
  StatusCallback GetOnStatusChange() const;
  /// A call that has already begun is not waited for.
  ResultCode UnregisterOnStatusChange();

  /// The peer as handlers know it, also after it has gone.
  ChannelId ToChannelId() const;
  /// Names the selection in logs and at the hypervisor; empty for a default id.
  std::string GetUniqueName() const;

  /// By peer. A pending id has none yet: don't make it the key of a container.
  bool operator==(const NodeId& other) const { return ToChannelId() == other.ToChannelId(); }
  bool operator==(const ChannelId& other) const { return ToChannelId() == other; }
  bool operator<(const NodeId& other) const { return ToChannelId() < other.ToChannelId(); }

  /// For the library's own use; never null.
  const std::shared_ptr<NodeIdImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<NodeIdImpl> impl_;
};

}  // namespace QZ
