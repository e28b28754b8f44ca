#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

#include <qz/core/export.h>
#include <qz/engine/callback_result.h>
#include <qz/node/node.h>

/// The command object of a host application's event loop. The library never looks inside.
class ZRTCommand;

namespace QZ {

/// A node without a compute thread, for programs that have an event loop of their own. Its messages wait
/// until a thread lends itself to the handlers: through `Callback`, `RunAndWait`, or any of the waiting
/// sends.
///
/// The first thread to call `Callback` or `RunAndWait` owns the node. On any other, these two publish an
/// error and do nothing.
class QZ_API CallbackNode : public Node {
 public:
  /// Handles one waiting message, if there is any. Never blocks.
  CallbackResult Callback();
  /// The same in the shape of a command callback; `node` points to the `CallbackNode`.
  static void Callback(ZRTCommand* command, int event, void* node);
  /// Handles messages until the node has stopped.
  void RunAndWait();

  /// The library's own messages count too.
  std::size_t GetPendingMessagesCount() const;

 protected:
  explicit CallbackNode(StringView name, const NodeSettings& settings = {}) : Node(name, settings) {}
  explicit CallbackNode(NodeImpl& impl) : Node(impl) {}

 private:
  bool CheckThread();

  std::atomic<std::thread::id> owner_{};
};

}  // namespace QZ
