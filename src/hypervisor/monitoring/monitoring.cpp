#include "hypervisor/monitoring/monitoring.h"

namespace QZ {

Monitoring::Monitoring(const Needs& needs) : parts_(needs) {}

Monitoring::~Monitoring() = default;

void Monitoring::AddRoutes(MessageRouter&) {}

void Monitoring::Start() {}

bool Monitoring::IsActive() const { return false; }

bool Monitoring::IsRecordFileEnabled() const { return false; }

bool Monitoring::HasMonitorNode() const { return false; }

bool Monitoring::CheckMonitoringAccess(const Client&) { return true; }

void Monitoring::RecordHypervisorEvent(std::string_view, ResultCode) {}

void Monitoring::RelayRecord(const Binary&) {}

void Monitoring::OnClientRemoved(const Client&) {}

}  // namespace QZ
