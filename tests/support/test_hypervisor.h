#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/node/context.h>

#include "support/journal.h"
#include "support/raw_peer.h"
#include "support/temp_dir.h"

namespace QZ {
class HypervisorImpl;
class HypervisorSettingsImpl;
}  // namespace QZ

namespace QZ::Testing {

/// A running hypervisor in this process, on a free loopback port, with a supervision pass every 50 ms.
class TestHypervisor {
 public:
  /// `settings` is a version-2 file, which may leave out its version. `adjust` has the last word on what was
  /// loaded. Throws when the hypervisor does not start.
  explicit TestHypervisor(std::string_view settings = "{}",
                          const std::function<void(HypervisorSettingsImpl&)>& adjust = {});
  ~TestHypervisor();

  uint32_t Port() const { return port_; }
  /// Opens the port at the first call.
  uint32_t WebSocketPort();
  HypervisorImpl& Impl() { return *hypervisor_; }
  /// Nodes that share it can be linked in process, and their errors join the hypervisor's.
  const Context& GetContext() const { return context_; }
  const Journal& Errors() const { return errors_; }

  RawPeer Connect() const { return RawPeer(port_); }
  RawPeer ConnectWebSocket() { return RawPeer(WebSocketPort(), RawPeer::Link::kWebSocket); }
  /// The answer that a local tool gets.
  JSON::JIStream Ask(std::string_view request) const { return Connect().Ask(request); }
  /// The pool's entries in the answer to "graph".
  std::vector<JSON::JIStream> NodesOf(std::string_view pool) const;
  [[nodiscard]] bool WaitForNodes(std::string_view pool, size_t count) const;

 private:
  TempDir folder_;
  Context context_{0};
  Journal errors_;
  std::unique_ptr<HypervisorImpl> hypervisor_;
  uint32_t port_ = 0;
};

}  // namespace QZ::Testing
