#include "hypervisor/monitoring/elastic_scaling.h"

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

constexpr int kFirstPerGroupVersion = 4;

}  // namespace

ElasticScaling::ElasticScaling(const Needs& needs) : parts_(needs) {}

ElasticScaling::~ElasticScaling() = default;

void ElasticScaling::AddRoutes(MessageRouter&) {}

void ElasticScaling::Start() {}

void ElasticScaling::Supervise(double) {}

bool ElasticScaling::IsElasticScalabilityPerGroup() const {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  return settings.elasticScalability.version >= kFirstPerGroupVersion || settings.vmInstanceNumber == -1 ||
         settings.vmInitialCount == 0;
}

bool ElasticScaling::IsRollingUpgradeRunning() const { return false; }

bool ElasticScaling::HasClient() const { return false; }

void ElasticScaling::RequestScaleFrom0(std::string_view) {}

void ElasticScaling::SendStopAnswer(bool) {}

void ElasticScaling::RecordProgramError(const std::string&) {}

void ElasticScaling::WriteStatus(JSON::JOStream&) const {}

void ElasticScaling::WriteLastCommand(JSON::JOStream&) const {}

bool ElasticScaling::MergeLastCommand(const JSON::JIStream&) { return false; }

}  // namespace QZ
