#include "hypervisor/pools/pool_table.h"

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "core/json/optional_members.h"
#include "hypervisor/graph/graph_node.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {

void PoolTable::AdoptSettings() {
  for (const auto& [name, settings] : core_.settings.pools) {
    pools_.try_emplace(name, settings).first->second.providers.insert(core_.localClient);
    // Both declarations stay: which one a request gets depends on where it comes from.
    if (core_.settings.distantPools.contains(name))
      core_.errors.PublishError("The keys distant and launcher are mutually exclusive, fix the pool: " +
                                name);
  }
}

PoolResource* PoolTable::FindPoolResource(std::string_view pool) {
  const auto found = pools_.find(pool);
  return found == pools_.end() ? nullptr : &found->second;
}

bool PoolTable::RefusesWebSocket(std::string_view pool, const GraphNode& requester) {
  if (!requester.GetClient().IsWebSocket()) return false;
  // Its node makes HTTP calls for whoever it is connected to.
  if (pool == kAuthenticationPool) return true;
  const PoolResource* resource = FindPoolResource(pool);
  return resource && resource->settings.noWebSocket;
}

bool PoolTable::RefusesProcessCreation(std::string_view pool, const GraphNode& requester) {
  const PoolResource* resource = FindPoolResource(pool);
  return resource && requester.HasNoProcess() &&
         (resource->settings.noWebSocket || resource->settings.noProcessCreationForWebSocket);
}

void PoolTable::ReadAutoScalingPool(const std::vector<JSON::JIStream>& entries, const Client& provider) {
  for (const JSON::JIStream& entry : entries) {
    const std::string name = entry.ReadStdString("poolName");
    pools_.try_emplace(name, PoolSettings::FromDeclaration(entry)).first->second.providers.insert(provider);
    if (entry.ReadBoolean("usage")) core_.settings.usage.Enable(name);
  }
}

void PoolTable::WriteAutoScalingPools(JSON::JOStream& out) const {
  std::vector<JSON::JOStream> entries;
  for (const auto& [name, settings] : core_.settings.pools)
    settings.WriteDeclaration(entries.emplace_back().Add("poolName", name));
  addIfSet(out, "autoScalingPools", entries);
}

void PoolTable::RemovePoolProvider(std::string_view pool, const Client& provider) {
  if (const auto found = pools_.find(pool); found != pools_.end()) RemoveProvider(found, provider);
}

void PoolTable::RemoveProviderEverywhere(const Client& provider) {
  for (auto pool = pools_.begin(); pool != pools_.end();) RemoveProvider(pool++, provider);
}

void PoolTable::RemoveProvider(Map::iterator pool, const Client& provider) {
  std::set<Client>& providers = pool->second.providers;
  if (providers.erase(provider) != 0 && providers.empty()) pools_.erase(pool);
}

}  // namespace QZ
