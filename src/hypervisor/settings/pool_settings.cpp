/*
 * Converts pool settings to and from JSON in two forms. Write and WriteLimits produce the settings
 * form, which leaves out values equal to their defaults. WriteDeclaration produces the shorter
 * form for linked hypervisors, which FromDeclaration turns into a pool and IsCompatible compares
 * with an existing one.
 */
#include "hypervisor/settings/pool_settings.h"

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "hypervisor/settings/pool_keys.h"

namespace QZ {

void PoolSettings::Write(JSON::JOStream& out) const {
  launcher.Serialize(out);
  out.Add("timeoutInSeconds", criterion.GetTimeoutInSeconds());
  out.Add("reducedTimeoutInSeconds", criterion.GetReducedTimeoutInSeconds());
  if (const int connections = criterion.GetMaxNumConnectionsPerNode(); connections > 1) {
    out.Add("maxNumConnectionsPerNode", connections);
  }
  WriteLimits(out, 0);
}

// The default for available nodes comes from the caller because it is no constant: the settings
// derive it from processServices.
void PoolSettings::WriteLimits(JSON::JOStream& out, int defaultMinNumberOfAvailableNodes) const {
  for (const auto& [key, flag] : PoolKeys::kFlags) {
    if (this->*flag) out.Add(key, true);
  }
  for (const auto& [key, estimate] : PoolKeys::kEstimates) {
    if (this->*estimate != 0) out.Add(key, this->*estimate);
  }
  if (hardMemoryLimitInMBForPool != 0) out.Add(PoolKeys::kMemoryLimit.megabytes, hardMemoryLimitInMBForPool);
  if (maxNumberOfNodes != HypervisorSettings::defaultMaxNumberOfNodes)
    out.Add(PoolKeys::kMaxNodes, maxNumberOfNodes);
  if (minNumberOfNodes != HypervisorSettings::defaultMinNumberOfNodes)
    out.Add(PoolKeys::kMinNodes, minNumberOfNodes);
  if (minNumberOfAvailableNodes != defaultMinNumberOfAvailableNodes) {
    out.Add(PoolKeys::kMinAvailableNodes, minNumberOfAvailableNodes);
  }
}

void PoolSettings::WriteDeclaration(JSON::JOStream& out) const {
  JSON::JOStream description;
  criterion.Serialize(description);
  out.Add("criterion", description);
  // Flags are written only when true, so whoever reads the declaration has to take a missing one
  // as false.
  if (usage) out.Add("usage", true);
  if (noWebSocket) out.Add("noWebSocket", true);
  if (noProcessCreationForWebSocket) out.Add("noProcessCreationForWebSocket", true);
}

PoolSettings PoolSettings::FromDeclaration(const JSON::JIStream& declaration) {
  PoolSettings pool;
  std::string ignored;
  pool.criterion = AutoScalingCriterion::UnSerialize(declaration.ReadObject("criterion"), ignored);
  // Set explicitly, because the member's initial value is the general default maximum.
  pool.maxNumberOfNodes = 0;
  pool.noWebSocket = declaration.ReadBoolean("noWebSocket");
  pool.noProcessCreationForWebSocket = declaration.ReadBoolean("noProcessCreationForWebSocket");
  return pool;
}

// The criterion and both WebSocket flags must agree; usage is declared too but plays no part in
// the comparison.
bool PoolSettings::IsCompatible(const JSON::JIStream& declaration) const {
  return criterion.IsCompatible(declaration.ReadObject("criterion")) &&
         noWebSocket == declaration.ReadBoolean("noWebSocket") &&
         noProcessCreationForWebSocket == declaration.ReadBoolean("noProcessCreationForWebSocket");
}

}  // namespace QZ
