#include "hypervisor/pools/process_boxes.h"

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/pool_resource.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/boxing.h"

namespace QZ {
namespace {

std::string boxNameOf(const std::string& pool, const PoolSettings& settings) {
  if (isElasticScalabilityPool(pool)) return Boxing::kInternals;
  const bool limited =
      settings.hardMemoryLimitInMBForPool != 0 || settings.launcher.GetHardMemoryLimitInMB() != 0;
  return limited ? pool : Boxing::kUsers;
}

}  // namespace

Boxing* ProcessBoxes::Internals() {
  if (!core_.settings.HasLimits()) return nullptr;
  std::call_once(internalsMade_, &ProcessBoxes::MakeInternals, this);
  return internals_.get();
}

void ProcessBoxes::MakeInternals() {
  const HypervisorSettingsImpl& settings = core_.settings;
  auto box = std::make_shared<Boxing>(Boxing::kInternals, nullptr, 0, 0, settings.limitFlags);
  box->SetInternalLimits(settings.hardMemoryLimitInMBForProvisioning, settings.cpuLimitFirst,
                         settings.cpuLimitSecond);

  std::string error;
  if (settings.limitFlags & HypervisorSettingsImpl::kCpuLimit)
    box->ApplyController(Boxing::kCpuController, error);
  if (error.empty() && (settings.limitFlags & HypervisorSettingsImpl::kMemoryLimit))
    box->ApplyController(Boxing::kMemoryController, error);
  if (!error.empty())
    return core_.errors.PublishError("Impossible to initialize process boxing. The hypervisor " + error);
  internals_ = std::move(box);
}

Boxing* ProcessBoxes::OfPool(const std::string& pool, PoolResource& resource) {
  if (resource.boxing || !Internals()) return resource.boxing.get();
  const PoolSettings& settings = resource.settings;
  resource.boxing =
      std::make_shared<Boxing>(boxNameOf(pool, settings), internals_, settings.hardMemoryLimitInMBForPool,
                               settings.launcher.GetHardMemoryLimitInMB(), core_.settings.limitFlags);
  poolBoxes_.push_back(resource.boxing);

  std::string error;
  resource.boxing->CreateUserMemoryJob(error);
  if (!error.empty())
    core_.errors.PublishError("Error initializing process boxing with pool " + pool + ". The hypervisor " +
                              error);
  return resource.boxing.get();
}

}  // namespace QZ
