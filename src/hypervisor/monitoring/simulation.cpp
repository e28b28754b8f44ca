#include "hypervisor/monitoring/simulation.h"

#include <algorithm>

#include <qz/core/json/jistream.h>

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

constexpr int kSimulatedLoadMode = 1;

}  // namespace

Simulation::Simulation(const Needs& needs) : parts_(needs) {}

Simulation::~Simulation() = default;

void Simulation::AddRoutes(MessageRouter& router) {
  router.Add(Audience::kLocal, "getSimulLoad!", [this](const IncomingMessage& message) {
    const uint32_t total = message.json.ReadUint32("totalMemoryInMB");
    const uint32_t used = std::min(total, message.json.ReadUint32("usedMemoryInMB"));
    load_ = {message.json.ReadDouble("cpuLoad"), total - used, total};
  });
}

void Simulation::Start() {}

void Simulation::RequestLoad() {}

std::optional<SimulatedLoad> Simulation::GetLoad() const {
  return parts_.core.settings.simulMode == kSimulatedLoadMode ? std::optional(load_) : std::nullopt;
}

}  // namespace QZ
