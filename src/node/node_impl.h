#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <qz/node/node.h>

#include "engine/client.h"

namespace QZ {

class CallResults;
class ContextImpl;
class Engine;
class NodesLauncher;
class Results;
class SignalerData;
struct NodeParts;

/// The runtime behind a `Node`: it owns the parts and the threads, and offers the library's own nodes what
/// the public class withholds. Thread-safe, except that one thread starts it.
class NodeImpl {
 public:
  enum class Dispatching { kOwnThread, kByCaller };

  /// Any name will do. Messages for the hypervisor are normally held until it has numbered the node.
  explicit NodeImpl(std::string name, const NodeSettings& settings = {}, bool holdHypervisorMessages = true);
  /// Stops and joins, which the owner should have done while its handlers still existed.
  ~NodeImpl();

  static NodeImpl& Of(const Node& node) { return *node.impl_; }
  /// Deletes a node through its protected destructor.
  static void Destroy(Node* node) { delete node; }

  /// Connects to the hypervisor and starts the threads. `kNothingDone` when already started; a failure has
  /// been reported to the context.
  ResultCode Start(ContextImpl& context, Dispatching dispatching = Dispatching::kOwnThread,
                   const NodesLauncher* launcher = nullptr);
  ResultCode Stop();
  bool IsStopped() const;
  /// Waits until the node has stopped and its threads have ended, and returns its `Node`. Throws
  /// `std::system_error` on one of those threads.
  Node* Join();

  /// Like `Node::Connect`, for any name.
  ResultCode Connect(std::string_view poolName, NodePool& pool);
  NodeId ToNodeId(const Client& peer) const { return {engine_, peer}; }
  /// Reconnects the link if the node had dropped it, and returns its client.
  Client EnsureHypervisorLink();
  ResultCode SendToHypervisor(const Message& message) const;

  /// To the context and the hypervisor; the first also logs the text.
  void PublishError(std::string_view text) const;
  void PublishErrorSilently(std::string_view text) const;

  /// True, after publishing an error, when `operation` must not wait on this thread.
  bool CheckComputeThread(std::string_view operation) const;
  /// `kOk` once `signal` has fired, `kAborted` after `timeoutMs` (negative: never). Without a compute thread
  /// it handles messages meanwhile.
  ResultCode WaitForSignal(SignalerData& signal, int timeoutMs = -1);
  /// Sends a request for `results`, which must fire `done` when it is destroyed, and waits for that. Once the
  /// request is on its way, and before the wait, it runs `meanwhile`, if there is one. `kFail` also when
  /// `done` fires with `kFail`: the request was dropped before it could leave.
  ResultCode SendRequestAndWait(Results* results, SignalerData& done, const NodeId& target,
                                const Binary& payload, const SendOptions& options,
                                const std::function<void()>& meanwhile = {});

  /// A `CallResults` for `node`, which is this one's, ready for a request: the one kept, or a new one.
  CallResults* TakeCallResults(Node& node);
  /// Keeps what `TakeCallResults` gave once `EndWait` has let it go, for the next request. The caller holds a
  /// lease.
  void KeepCallResults(CallResults* results);

  ResultCode Execute(const std::string& commandLine, const ExecuteOptions& options);

  Engine& GetEngine() const { return engine_; }
  Node* GetNode() const;
  /// Null before the first attempt to start.
  ContextImpl* GetContext() const;
  /// See node_parts.h.
  NodeParts& GetParts() const { return *parts_; }
  /// Keeps the destructor waiting, for a call that may still be returning when the node has stopped. Null
  /// once the destructor has got that far.
  std::shared_ptr<NodeImpl> Lease() const { return leases_.lock(); }

 private:
  void JoinThreads();

  const std::shared_ptr<SignalerData> leasesEnded_;
  std::shared_ptr<NodeImpl> firstLease_;
  const std::weak_ptr<NodeImpl> leases_;
  const std::unique_ptr<NodeParts> parts_;
  Engine& engine_;

  std::mutex threadMutex_;  ///< Guards the next two.
  std::thread ioThread_;
  bool startedWithoutLauncher_ = false;
  std::atomic<std::thread::id> ioThreadId_{};
  std::atomic<CallResults*> spareCall_ = nullptr;
};

}  // namespace QZ
