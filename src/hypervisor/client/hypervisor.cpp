#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/hypervisor/hypervisor.h>

#include "hypervisor/client/requests.h"
#include "hypervisor/hypervisor_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

/// Calls one of the operations that tell a port, which a failure leaves alone.
ResultCode withPort(HypervisorImpl& hypervisor, ResultCode (HypervisorImpl::*operation)(std::uint32_t&),
                    int& port) {
  std::uint32_t opened = 0;
  const ResultCode result = (hypervisor.*operation)(opened);
  if (succeeded(result)) port = static_cast<int>(opened);
  return result;
}

}  // namespace

Hypervisor::Hypervisor(const Context& context)
    : context_(context), impl_(std::make_unique<HypervisorImpl>(*context_.GetImpl(), nullptr)) {}

Hypervisor::Hypervisor(const Context& context, const HypervisorSettings& settings)
    : context_(context), impl_(std::make_unique<HypervisorImpl>(*context_.GetImpl(), settings.GetImpl())) {}

Hypervisor::~Hypervisor() = default;

ResultCode Hypervisor::Start(int& port) { return withPort(*impl_, &HypervisorImpl::Start, port); }

ResultCode Hypervisor::Start() {
  int port = 0;
  return Start(port);
}

ResultCode Hypervisor::Stop(const StopOptions& options) { return impl_->Stop(options); }

ResultCode Hypervisor::ListenOnWebSocket(int& port) {
  return withPort(*impl_, &HypervisorImpl::ListenOnWebSocket, port);
}

ResultCode Hypervisor::ListenOnWebSocket() {
  int port = 0;
  return ListenOnWebSocket(port);
}

ResultCode Hypervisor::Link(StringView host, int port) {
  return impl_->Link(host, static_cast<std::uint32_t>(port));
}

ResultCode Hypervisor::Execute(StringView commandLine, const ExecuteOptions& options) {
  return impl_->Execute(commandLine, options);
}

ResultCode Hypervisor::ExecuteAndWait(StringView commandLine, const ExecuteOptions& options) {
  return impl_->Execute(commandLine, options.Waiting());
}

ResultCode Hypervisor::AddProvisioning(const HypervisorSettings& settings, StringView group) {
  return impl_->AddProvisioning(*settings.GetImpl(), group);
}

ResultCode Hypervisor::AddProvisioning(const JSON::JIStream& provisioning, StringView group) {
  return impl_->AddProvisioning(provisioning, group);
}

ResultCode Hypervisor::RemoveProvisioning(StringView pool, StringView group) {
  return impl_->RemoveProvisioning(pool, group);
}

ResultCode Hypervisor::AddMonitoringUsers(const std::vector<std::string>& users) {
  return impl_->AddMonitoringUsers(users);
}

ResultCode Hypervisor::RemoveMonitoringUsers(const std::vector<std::string>& users) {
  return impl_->RemoveMonitoringUsers(users);
}

ResultCode Hypervisor::AddProvisioning(int port, const HypervisorSettings& settings, StringView group) {
  JSON::JOStream provisioning;
  settings.GetImpl()->WritePools(provisioning);
  return requestAddProvisioning(localAddress(port), std::move(provisioning), group);
}

ResultCode Hypervisor::AddProvisioning(int port, const JSON::JIStream& provisioning, StringView group) {
  return requestAddProvisioning(localAddress(port), JSON::JOStream(provisioning), group);
}

ResultCode Hypervisor::RemoveProvisioning(int port, StringView pool, StringView group) {
  return requestRemoveProvisioning(localAddress(port), pool, group);
}

ResultCode Hypervisor::AddMonitoringUsers(int port, const std::vector<std::string>& users) {
  return requestAddMonitoringUsers(localAddress(port), users);
}

ResultCode Hypervisor::RemoveMonitoringUsers(int port, const std::vector<std::string>& users) {
  return requestRemoveMonitoringUsers(localAddress(port), users);
}

ResultCode Hypervisor::Stop(int port, const StopOptions& options) {
  return sendStopRequest(localAddress(port), {options.GetFlags(), options.Timeout(), options.Timeout()},
                         Errors::kSilent);
}

ResultCode GlobalHypervisor::GetGlobalHypervisor(Context*& context, Hypervisor*& hypervisor, int& port) {
  struct Instance {
    Instance() { hypervisor.Start(port); }

    Context context{0};
    Hypervisor hypervisor{context};
    int port = 0;
  };
  static Instance instance;

  const bool started = instance.port != 0;
  context = started ? &instance.context : nullptr;
  hypervisor = started ? &instance.hypervisor : nullptr;
  port = instance.port;
  return started ? kOk : kFail;
}

}  // namespace QZ
