#pragma once

#include <string_view>

#include "node/authentication_pools.h"
#include "node/traffic_record_type.h"

namespace QZ {

inline constexpr std::string_view kSimulationPool = "jv_simulserverpool";
/// The elastic-scalability program: the command that the hypervisor runs, and the pool of the node through
/// which it gives its own orders.
inline constexpr std::string_view kScalingProgram = "VEVeduvavAriredazivo";
inline constexpr std::string_view kElasticScalabilityPoolPrefix = "jv_elasticscalability";
/// Followed by the store's name: the pools of a store's clients, and of its masters.
inline constexpr std::string_view kStoreClientPoolPrefix = "qz.local.store.";
inline constexpr std::string_view kStoreMasterPoolPrefix = "qz.store.";

/// The library's own nodes. They count in no load figure and hold up no stop.
constexpr bool isReservedPool(std::string_view pool) { return pool.starts_with("qz."); }

/// Reserved pools whose nodes are never announced to the grid.
constexpr bool isHypervisorLocalPool(std::string_view pool) { return pool.starts_with("qz.local"); }

constexpr bool isElasticScalabilityPool(std::string_view pool) {
  return pool.starts_with(kElasticScalabilityPoolPrefix);
}

}  // namespace QZ
