#include "hypervisor/hypervisor_interpreter.h"

#include <atomic>

#include <qz/engine/results.h>
#include <qz/system/file_mapping.h>

#include "core/revision.h"
#include "engine/engine.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "hypervisor/stop_wait_area.h"
#include "log/forwarders.h"
#include "platform/futex.h"

namespace QZ {

Results::Results(HypervisorInterpreter& hypervisor) : Results(hypervisor.GetEngine()) {}

HypervisorInterpreter::HypervisorInterpreter(ContextImpl& context,
                                             std::shared_ptr<HypervisorSettingsImpl> settings, Engine& engine)
    : settings_(std::move(settings)),
      core_(context, *settings_, engine, runState_),
      logger_(core_),
      grid_({core_, monitoring_}),
      pools_(core_),
      router_(core_, graph_, grid_),
      webSocketPort_(core_),
      broker_(core_, graph_, grid_),
      processes_({core_, graph_, pools_, monitoring_}),
      stop_({core_, runState_, graph_, grid_, processes_, elasticScaling_}),
      load_({core_, graph_, pools_, scheduler_, grid_, stop_, simulation_}),
      scheduler_({core_, graph_, broker_, lifecycle_, pools_, processes_, load_, grid_, coordinator_,
                  elasticScaling_, monitoring_}),
      coordinator_({core_, graph_, lifecycle_, pools_, scheduler_, processes_, grid_, elasticScaling_}),
      links_({core_, router_, graph_, broker_, grid_, scheduler_}),
      listeners_({core_, graph_, broker_, lifecycle_, links_, processes_, monitoring_}),
      lifecycle_(
          {core_, graph_, broker_, grid_, pools_, scheduler_, listeners_, stores_, gate_, monitoring_}),
      nodeRequests_({core_, graph_, broker_, grid_, pools_, scheduler_}),
      admin_({core_, graph_, grid_, coordinator_, scheduler_, processes_, load_, webSocketPort_,
              elasticScaling_, monitoring_}),
      processWatch_({core_, graph_, lifecycle_, processes_, coordinator_, stop_}),
      mainLoop_({core_, graph_, scheduler_, processes_, load_, coordinator_, logger_, gate_, elasticScaling_,
                 monitoring_, simulation_}),
      stores_({core_, grid_, monitoring_}),
      gate_({core_, router_, graph_, lifecycle_, processes_, monitoring_}),
      elasticScaling_({core_, graph_, grid_, monitoring_}),
      monitoring_({core_, graph_, lifecycle_, pools_, scheduler_, grid_, elasticScaling_, simulation_,
                   webSocketPort_, admin_}),
      simulation_({core_, processes_}) {
  Log::qzHypervisorCreation_v2(core_.ownAddress.ToString(), kBuildRevision);
  graph_.SetListener(scheduler_);
  pools_.AdoptSettings();
  if (settings_->HasLimits()) processes_.InitProcessBoxing();
  AddRoutes();
}

HypervisorInterpreter::~HypervisorInterpreter() { Log::qzHypervisorDestruction(core_.ownAddress.ToString()); }

void HypervisorInterpreter::AddRoutes() {
  router_.Add(Senders::kPeer, "stop", this, &HypervisorInterpreter::HandleStop);
  router_.Add(Senders::kLocal, "close", [this](const IncomingMessage&) { core_.engine.Stop(); });

  const auto addRoutesOf = [this](auto&... parts) { (parts.AddRoutes(router_), ...); };
  addRoutesOf(mainLoop_, processWatch_, admin_, lifecycle_, listeners_, links_, nodeRequests_, scheduler_,
              processes_, stop_, coordinator_, stores_, gate_, elasticScaling_, monitoring_, simulation_);
}

void HypervisorInterpreter::Begin() {
  mainLoop_.Begin();
  core_.engine.StartComputeThread(this, "Hypervisor");
}

uint32_t HypervisorInterpreter::Run() {
  core_.engine.Run(*this);
  SignalWaitArea();
  AcceptRemainingStopOrders();
  return runState_.stopFlags;
}

void HypervisorInterpreter::SignalWaitArea() const {
  if (runState_.stopSeed == 0) return;
  FileMapping mapping;
  auto* area = static_cast<StopWaitArea*>(mapping.Open(runState_.stopSeed));
  if (!area || mapping.GetSize() < sizeof(StopWaitArea)) return;
  area->processFailure = processes_.HasProcessFailed() ? 1 : 0;
  area->ended = 1;
  Platform::wakeSharedSleepersOn(area->ended);
}

std::future<bool> HypervisorInterpreter::OrderStop(const JSON::JOStream& request) {
  std::promise<bool> order;
  std::future<bool> accepted = order.get_future();
  const std::lock_guard lock(stopOrdersMutex_);
  if (runEnded_) {
    order.set_value(true);
  } else {
    stopOrders_.push_back(std::move(order));
    core_.Post(request);
  }
  return accepted;
}

void HypervisorInterpreter::HandleStop(const IncomingMessage& message) {
  const bool accepted = stop_.HandleStop(message);
  if (!message.sender.IdEquals(kLocalClientId)) return;
  const std::lock_guard lock(stopOrdersMutex_);
  if (stopOrders_.empty()) return;
  stopOrders_.front().set_value(accepted);
  stopOrders_.pop_front();
}

void HypervisorInterpreter::AcceptRemainingStopOrders() {
  const std::lock_guard lock(stopOrdersMutex_);
  runEnded_ = true;
  for (std::promise<bool>& order : stopOrders_) order.set_value(true);
  stopOrders_.clear();
}

void HypervisorInterpreter::SetPresetName(std::string name) {
  const std::lock_guard lock(routingMutex_);
  admin_.SetPresetName(std::move(name));
}

ResultCode HypervisorInterpreter::ListenOnWebSocket(uint32_t& port) {
  const std::lock_guard lock(routingMutex_);
  return webSocketPort_.ListenOnWebSocket(port);
}

ResultCode HypervisorInterpreter::Link(const std::string& host, uint32_t port) {
  // Not under the routing lock: a target that is slow to answer would hold up every message.
  if (coordinator_.DoLink(host, port)) return kOk;
  const std::lock_guard lock(routingMutex_);
  core_.errors.PublishError("IMPOSSIBLE TO CONNECT to " + host + ":" + std::to_string(port));
  return kFail;
}

ExecuteOutcome HypervisorInterpreter::Execute(const std::string& commandLine, const ExecuteOptions& options) {
  return processes_.Execute(commandLine, options);
}

bool HypervisorInterpreter::HandleBeforeAuthentication(const Client& sender, const Binary& payload,
                                                       Channel& channel) {
  if (!gate_.Holds(sender)) return false;
  const std::lock_guard lock(routingMutex_);
  const ErrorReporter::StrangerTurn turn(core_.errors, sender);
  return gate_.HandleUnauthenticatedText(sender, payload, channel);
}

ResultCode HypervisorInterpreter::HandleBinaryMessage(HeaderType, const Client& sender, const Binary& payload,
                                                      Channel&) {
  if (sender.IsHypervisor()) monitoring_.RelayRecord(payload);
  return kNothingDone;
}

ResultCode HypervisorInterpreter::HandleTextMessage(HeaderType, const Client& sender, const StringView& text,
                                                    Channel& channel) {
  const std::lock_guard lock(routingMutex_);
  return router_.HandleText(sender, text, channel);
}

}  // namespace QZ
