#include "hypervisor/hypervisor_core.h"

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

#include "engine/engine.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"

namespace QZ {

HypervisorCore::HypervisorCore(ContextImpl& processContext, HypervisorSettingsImpl& hypervisorSettings,
                               Engine& ownEngine, const RunState& state)
    : context(processContext),
      settings(hypervisorSettings),
      engine(ownEngine),
      runState(state),
      localClient(Client::CreateLocal()),
      ownAddress(settings.privateIP, static_cast<uint32_t>(context.GetHypervisorPort()), engine.GetUid()),
      errors(context, engine) {
  // The settings may outlive us.
  settings.usage.OnLimitReached([this](const std::string& text) { errors.PublishError(text); });
}

HypervisorCore::~HypervisorCore() { settings.usage.OnLimitReached(nullptr); }

void HypervisorCore::Send(const Client& client, const JSON::JOStream& message,
                          const TraceContext& trace) const {
  engine.SendText(client, message.ToMessage(), trace);
}

void HypervisorCore::Post(const JSON::JOStream& message, const TraceContext& trace) const {
  engine.PostTextWithTrace(message.ToMessage(), trace);
}

void HypervisorCore::PostDelayed(const JSON::JOStream& message, double delayInSeconds,
                                 const TraceContext& trace) const {
  engine.PushDelayedMessage(message, getCurrentTime() + delayInSeconds, trace);
}

void HypervisorCore::PostDelayedFor(ClientId key, const JSON::JOStream& message,
                                    double delayInSeconds) const {
  engine.PushDelayedMessageTo(key, message, getCurrentTime() + delayInSeconds);
}

void HypervisorCore::CancelDelayed(std::string_view name) const { engine.CancelDelayedMessage(name); }

void HypervisorCore::CancelDelayedFor(ClientId key, std::string_view name) const {
  engine.CancelDelayedMessage(name, key);
}

JSON::JOStream makeMessage(std::string_view name) {
  JSON::JOStream message;
  message.Add("_", name);
  return message;
}

}  // namespace QZ
