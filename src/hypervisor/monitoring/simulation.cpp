#include "hypervisor/monitoring/simulation.h"

#include <algorithm>

#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/program_client.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::string_view kLoadAnswer = "getSimulLoad!";

}  // namespace

class SimulLoadNode final : public ProgramClient {
 public:
  explicit SimulLoadNode(Engine& hypervisor) : ProgramClient("qz.clientsimul", hypervisor) {}
  ~SimulLoadNode() override { StopAndJoin(); }

  void KeepServerSelected() {
    if (IsDisconnected()) SelectProgramNode(kSimulationPool, Criterion());
  }

 private:
  void OnProgramMessage(const JSON::JIStream& message, StringView text) override {
    if (message.ReadStringView("_") == kLoadAnswer) PostToHypervisor(text);
  }
};

Simulation::Simulation(const Needs& needs) : parts_(needs) {}

Simulation::~Simulation() = default;

void Simulation::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kLocal, kLoadAnswer, [this](const IncomingMessage& message) {
    const uint32_t total = message.json.ReadUint32("totalMemoryInMB");
    const uint32_t used = std::min(total, message.json.ReadUint32("usedMemoryInMB"));
    load_ = {message.json.ReadDouble("cpuLoad"), total - used, total};
  });
}

void Simulation::Start() {
  HypervisorCore& core = parts_.core;
  if (core.settings.simulMode == 0) return;
  client_ = std::make_unique<SimulLoadNode>(core.engine);
  client_->Start(core.context);
  client_->KeepServerSelected();

  if (!core.settings.IsSimulationController()) return;
  parts_.processes.RunCommand(
      "QZHypervisor execute " + std::to_string(core.ownAddress.port) + " QZSimulServerNode", "",
      LaunchFlag::kRespawn | LaunchFlag::kInternalsBox);
}

void Simulation::RequestLoad() {
  if (!client_) return;
  // Not from the status callback: a hypervisor that refuses selections would be asked again without pause.
  client_->KeepServerSelected();

  const HypervisorCore& core = parts_.core;
  if (!core.settings.IsLoadSimulated()) return;
  client_->SendToProgram(makeMessage("getSimulLoad?")
                             .Add("totalMemoryInMB", core.settings.simulTotalMemoryInMB)
                             .Add("pid", getPid())
                             .Add("pids", core.context.GetProcessRegistry().GetPids()));
}

std::optional<SimulatedLoad> Simulation::GetLoad() const {
  return parts_.core.settings.IsLoadSimulated() ? std::optional(load_) : std::nullopt;
}

}  // namespace QZ
