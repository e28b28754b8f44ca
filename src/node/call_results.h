#pragma once

#include <atomic>

#include <qz/engine/results.h>
#include <qz/engine/signaler_data.h>

namespace QZ {

class Node;
class NodeImpl;

/// The `Results` of a request that a thread sends and waits for, together with the signal that ends the wait.
/// Its node keeps one between calls, so that a thread calling back to back allocates nothing for them and
/// leaves nothing for the compute thread to free. The waiter and the end of the request each hold a share;
/// the end signals and lets go of its own, and whoever lets go last decides what becomes of it.
class CallResults final : public Results {
 public:
  CallResults(NodeImpl& impl, Node& node);

  ResultCode OnBinary(const Binary& answer, Channel& channel) override;
  ResultCode OnText(const StringView& answer, Channel& channel) override;

  SignalerData& GetDone() { return done_; }
  /// Before each request: both shares are held.
  void Begin() { shares_.store(2, std::memory_order_relaxed); }
  /// The waiter lets go of its share. True when it was the last, and the object may serve the next request;
  /// otherwise the end of the request deletes it.
  bool EndWait();

 private:
  static void Finished(Results& results);

  Node& node_;
  SignalerData done_;
  std::atomic<int> shares_ = 0;
};

}  // namespace QZ
