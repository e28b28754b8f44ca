#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <qz/core/json/jostream.h>

namespace QZ {

class HypervisorGrid;
class TraceContext;
class VisitCounters;
struct HypervisorCore;

inline constexpr std::string_view kDispatchSuccess = "dispatchSuccess";
inline constexpr std::string_view kDispatchUnknown = "dispatchUnknown";

/// Hands a selection request, which names its origin, to the linked hypervisor `target`. `onAccepted` runs on
/// the compute thread when the target takes it over. Otherwise the request comes back to this hypervisor as a
/// "dispatch" a little later, with a target that did not answer marked as excluded.
void dispatchToHypervisor(HypervisorCore& core, const HypervisorGrid& grid, uint32_t target,
                          JSON::JOStream request, const VisitCounters& visited, const TraceContext& trace,
                          std::function<void()> onAccepted);

}  // namespace QZ
