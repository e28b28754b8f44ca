#include "hypervisor/gate/connection_gate.h"

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {

ConnectionGate::ConnectionGate(const Needs& needs) : parts_(needs) {}

ConnectionGate::~ConnectionGate() = default;

void ConnectionGate::AddRoutes(MessageRouter&) {}

void ConnectionGate::Start() {}

bool ConnectionGate::IsReady() const { return true; }

bool ConnectionGate::HandleUnauthenticatedText(const Client& client, const Binary&, Channel&) {
  return parts_.core.settings.HasAuthentication() && client.IsUnauthenticatedWebSocket() &&
         !client.IsClosing();
}

bool ConnectionGate::RequestCredentials(JSON::JOStream&, const Client&, bool, std::string_view,
                                        const JSON::JIStream&) {
  return true;
}

bool ConnectionGate::UsesRegistryLookup() const { return false; }

void ConnectionGate::OnClientRemoved(const Client&) {}

}  // namespace QZ
