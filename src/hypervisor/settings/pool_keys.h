/*
 * Ties the JSON keys of a pool to the PoolSettings members that they fill, so that reading,
 * writing and key checking loop over the same tables.
 */
#pragma once

#include <cstdint>

#include "hypervisor/settings/pool_settings.h"
#include "node/memory_limit.h"

/// The members of a pool object, shared by its reader and its writers.
namespace QZ::PoolKeys {

// Pairs a key with a pointer to member, which a loop applies to whichever pool it holds, as in
// pool.*member.
template <class Value>
struct Field {
  const char* key;
  Value PoolSettings::*member;
};

inline constexpr Field<bool> kFlags[] = {
    {"limitConnectionToFirstCASUser", &PoolSettings::limitConnectionToFirstCASUser},
    {"limitConnectionToFirstTenant", &PoolSettings::limitConnectionToFirstTenant},
    {"ignoreOverload", &PoolSettings::ignoreOverload},
    {"forceKill", &PoolSettings::forceKill},
    {"usage", &PoolSettings::usage},
    {"noWebSocket", &PoolSettings::noWebSocket},
    {"noProcessCreationForWebSocket", &PoolSettings::noProcessCreationForWebSocket},
};

inline constexpr Field<std::uint32_t> kEstimates[] = {
    {"estimatedMemoryInMB", &PoolSettings::estimatedMemoryInMB},
    {"estimatedGPUMemoryInMB", &PoolSettings::estimatedGPUMemoryInMB},
};

inline constexpr MemoryLimitKeys kMemoryLimit{"hardMemoryLimitInMBForPool",
                                              "hardMemoryLimitInPercentForPool"};

// Bare names without a member, because each count has its own default and the minimums are checked
// against the maximum.
inline constexpr const char* kMaxNodes = "maxNumberOfNodesForThisHypervisor";
inline constexpr const char* kMinNodes = "minNumberOfNodesForThisHypervisor";
inline constexpr const char* kMinAvailableNodes = "minNumberOfAvailableNodesForThisHypervisor";

}  // namespace QZ::PoolKeys
