#include "hypervisor/hypervisor_impl.h"

#include <optional>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/json/jostream.h>
#include <qz/node/execute_options.h>
#include <qz/system/task.h>

#include "engine/engine.h"
#include "engine/port_search.h"
#include "engine/socket_listener.h"
#include "hypervisor/hypervisor_interpreter.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"
#include "system/leftovers.h"
#include "system/network_information.h"
#include "transport/tls_library.h"

namespace QZ {
namespace {

constexpr int kReadinessPollInMs = 10;

/// Null when the file that the environment names cannot be loaded.
std::shared_ptr<HypervisorSettingsImpl> loadDefaultSettings(ContextImpl& context) {
  auto settings = std::make_shared<HypervisorSettingsImpl>();
  const std::string path = getEnvAsString("QZ_HYPERVISOR_SETTINGS");
  return path.empty() || settings->LoadFromFile(path, &context) ? settings : nullptr;
}

void completeAddresses(HypervisorSettingsImpl& settings) {
  settings.SettleLoopbackListening();
  if (settings.publicAddress.empty()) settings.publicAddress = getHostname(true);
  // A certificate names a host, not an address.
  if (settings.privateIP.empty())
    settings.privateIP = settings.sslForSocket ? getHostname(true) : getPrivateIP();
}

/// What keeps the hypervisor from serving its certificate, if it has one.
std::optional<std::string> setUpTls(const HypervisorSettingsImpl& settings) {
  if (settings.certificate.empty()) return std::nullopt;
  if (!TlsLibrary::IsAvailable())
    return "The hypervisor can't start because ssl/crypto libraries can't be loaded";
  if (TlsLibrary::InitServer(settings.certificate, settings.privateKey)) return std::nullopt;
  return "The hypervisor can't start because the certificate or privatekey is invalid";
}

/// A port that the context names wins; its "any port" only fills in for settings that name none.
std::string socketRangeToTry(const HypervisorSettingsImpl& settings, int contextPort) {
  const bool portIsSet = settings.socketPort != HypervisorSettingsImpl::kNoPort;
  if (contextPort > 0 || (contextPort == 0 && !portIsSet)) return std::to_string(contextPort);
  return portIsSet ? std::to_string(settings.socketPort) : settings.socketRange;
}

JSON::JOStream makeStopRequest(const StopOptions& options) {
  JSON::JOStream request = makeMessage("stop");
  request.Add("stopOptions", options.GetFlags());
  if (options.Delayed()) {
    request.Add("delayedTimeout", options.Timeout());
  } else if (options.WaitProcesses()) {
    request.Add("waitProcessesTimeout", options.Timeout());
  }
  return request;
}

}  // namespace

HypervisorImpl::HypervisorImpl(ContextImpl& context, std::shared_ptr<HypervisorSettingsImpl> settings)
    : context_(context), engine_(Engine::Create({.name = "", .acceptsNodeControl = false})) {
  if (!settings) settings = loadDefaultSettings(context);
  if (!settings || !settings->IsValid()) {
    context.PublishError("The hypervisor can't start because the settings are invalid");
  } else if (OpenSocketPort(*settings)) {
    sweepLeftovers();
    interpreter_ = std::make_unique<HypervisorInterpreter>(context, std::move(settings), *engine_);
  }
  if (!interpreter_) engine_->Stop();
}

HypervisorImpl::~HypervisorImpl() {
  if (ioThread_.joinable()) Stop();
  engine_->Stop();
  // First, so that no exit is reported to an interpreter that is half gone.
  if (interpreter_) context_.GetProcessRegistry().ReleaseAll(/*kill=*/false);
  interpreter_.reset();
}

bool HypervisorImpl::OpenSocketPort(HypervisorSettingsImpl& settings) {
  completeAddresses(settings);
  if (const auto error = setUpTls(settings)) {
    context_.PublishError(*error);
    return false;
  }

  const std::string range = socketRangeToTry(settings, context_.GetHypervisorPort());
  int error = 0;
  const auto listener = listenOnFirstFreePortOrError<SocketListener>(
      range, settings.sslForSocket, settings.SocketsListenOnLoopbackOnly(), error);
  if (!listener) {
    context_.PublishError((range.empty()
                               ? "The hypervisor can't listen on any socket ports"
                               : "The hypervisor can't listen on these socket ports: [" + range + "]") +
                          describeListenError(error));
    return false;
  }
  context_.SetHypervisorAddress(settings.privateIP, listener->GetPort(), settings.sslForSocket);
  engine_->AddConnector(listener);
  return true;
}

ResultCode HypervisorImpl::GetPort(uint32_t& port) const {
  if (engine_->IsStopped()) return kFail;
  port = interpreter_->GetPort();
  return ioThread_.joinable() ? kNothingDone : kOk;
}

void HypervisorImpl::SetPresetName(std::string name) {
  if (interpreter_) interpreter_->SetPresetName(std::move(name));
}

ResultCode HypervisorImpl::Start(uint32_t& port) {
  if (const ResultCode state = GetPort(port); state != kOk) return state;
  interpreter_->Begin();
  ioThread_ = std::thread([this] { interpreter_->Run(); });
  setThreadName(ioThread_, "Hypervisor I/O");
  while (!interpreter_->IsReady()) {
    if (engine_->IsStopped()) return kFail;
    sleep(kReadinessPollInMs);
  }
  return kOk;
}

uint32_t HypervisorImpl::Run() {
  if (engine_->IsStopped()) return 0;
  interpreter_->Begin();
  return interpreter_->Run();
}

ResultCode HypervisorImpl::Stop(const StopOptions& options) {
  if (!interpreter_) return kOk;
  std::future<bool> accepted = interpreter_->OrderStop(makeStopRequest(options));
  if (!ioThread_.joinable()) return kOk;
  // An error callback runs on the hypervisor's own threads, which cannot wait for their end.
  if (engine_->IsComputeThread() || ioThread_.get_id() == std::this_thread::get_id()) return kOk;
  if (!accepted.get()) return kNothingDone;
  ioThread_.join();
  return kOk;
}

ResultCode HypervisorImpl::ListenOnWebSocket(uint32_t& port) {
  return engine_->IsStopped() ? kFail : interpreter_->ListenOnWebSocket(port);
}

ResultCode HypervisorImpl::Link(const std::string& host, uint32_t port) {
  return engine_->IsStopped() ? kFail : interpreter_->Link(host, port);
}

ResultCode HypervisorImpl::Execute(const std::string& commandLine, const ExecuteOptions& options) {
  if (engine_->IsStopped()) return kFail;
  const ExecuteOutcome outcome = interpreter_->Execute(commandLine, options);
  if (int* exitCode = options.GetExitCodeOut()) *exitCode = outcome.exitCode;
  return outcome.result;
}

ResultCode HypervisorImpl::AddProvisioning(const HypervisorSettingsImpl& settings, const std::string& group) {
  JSON::JOStream request = makeMessage("addProvisioning");
  settings.WritePools(request);
  return PostForGroup(std::move(request), group);
}

ResultCode HypervisorImpl::AddProvisioning(const JSON::JIStream& provisioning, const std::string& group) {
  return PostForGroup(JSON::JOStream(provisioning).Add("_", "addProvisioning"), group);
}

ResultCode HypervisorImpl::RemoveProvisioning(const std::string& pool, const std::string& group) {
  return PostForGroup(makeMessage("removeProvisioning").Add("pool", pool), group);
}

ResultCode HypervisorImpl::PostForGroup(JSON::JOStream request, const std::string& group) {
  if (!group.empty()) request.Add("group", group);
  engine_->PostText(request.ToMessage());
  return kOk;
}

ResultCode HypervisorImpl::AddMonitoringUsers(const std::vector<std::string>& users) {
  if (interpreter_) interpreter_->AddMonitoringUsers(users);
  return kOk;
}

ResultCode HypervisorImpl::RemoveMonitoringUsers(const std::vector<std::string>& users) {
  if (interpreter_) interpreter_->RemoveMonitoringUsers(users);
  return kOk;
}

}  // namespace QZ
