/*
 * Starts a hypervisor from settings that are written to a temporary file and loaded back, then
 * queries it as a client would. The constructor begins to record errors before it loads the file,
 * and it starts the hypervisor only after all overrides. NodesOf and WaitForNodes ask for the
 * graph over a fresh connection each time.
 */
#include "support/test_hypervisor.h"

#include <stdexcept>

#include "hypervisor/hypervisor_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/recording_node.h"

namespace QZ::Testing {

TestHypervisor::TestHypervisor(std::string_view settings,
                               const std::function<void(HypervisorSettingsImpl&)>& adjust)
    : errors_(recordErrors(context_)) {
  const std::string file =
      folder_.Write("settings.json", members(settings).Add("hypervisorSettingsVersion", 2).ToString());
  auto loaded = std::make_shared<HypervisorSettingsImpl>();
  loaded->LoadFromFile(file, context_.GetImpl().get());
  // Set after loading, so these win over the file, yet before adjust, which can still change them.
  loaded->onlyLocalConnection = true;
  loaded->privateIP = loaded->publicAddress = "127.0.0.1";
  loaded->webSocketPort = 0;
  loaded->loopPeriodInSeconds = 0.05;
  if (adjust) adjust(*loaded);

  hypervisor_ = std::make_unique<HypervisorImpl>(*context_.GetImpl(), std::move(loaded));
  if (failed(hypervisor_->Start(port_)))
    throw std::runtime_error("the hypervisor does not start: " + errors_.Lines().at(0));
}

// Defined here, where HypervisorImpl is complete, as the unique_ptr needs that to delete it.
TestHypervisor::~TestHypervisor() = default;

uint32_t TestHypervisor::WebSocketPort() {
  uint32_t port = 0;
  if (failed(hypervisor_->ListenOnWebSocket(port))) throw std::runtime_error("no WebSocket port");
  return port;
}

std::vector<JSON::JIStream> TestHypervisor::NodesOf(std::string_view pool) const {
  std::vector<JSON::JIStream> nodes = Ask(R"({"_":"graph"})").ReadObjects("nodes");
  std::erase_if(nodes, [&](const JSON::JIStream& node) { return node.ReadStringView("pool") != pool; });
  return nodes;
}

bool TestHypervisor::WaitForNodes(std::string_view pool, size_t count) const {
  return waitUntil([&] { return NodesOf(pool).size() == count; });
}

}  // namespace QZ::Testing
