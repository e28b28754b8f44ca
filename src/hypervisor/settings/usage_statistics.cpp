#include "hypervisor/settings/usage_statistics.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <qz/core/json/jostream.h>
#include <qz/system/match.h>

namespace QZ {
namespace {

/// Like `map[name]`, but allocates only for a new name.
template <class Map>
typename Map::mapped_type& entry(Map& map, std::string_view name) {
  const auto found = map.find(name);
  return found != map.end() ? found->second : map[std::string(name)];
}

template <class Counters>
JSON::JOStream describe(const Counters& counters) {
  JSON::JOStream out;
  for (const char* name : {UsageStatistics::kSelects, UsageStatistics::kAborted, UsageStatistics::kTimeout}) {
    out.Add(name, 0);
  }
  for (const auto& [name, count] : counters) out.Add(name, count);
  return out;
}

}  // namespace

void UsageStatistics::Enable(std::string_view pattern) { entry(cumulative_, pattern); }

bool UsageStatistics::IsEnabled(std::string_view pool) const {
  const std::string name(pool);
  return std::ranges::any_of(cumulative_,
                             [&](const auto& enabled) { return match(enabled.first.c_str(), name.c_str()); });
}

void UsageStatistics::Add(std::string_view pool, std::string_view tenant, std::string_view counter,
                          std::uint32_t increment) {
  Counters& totals = entry(cumulative_, pool);
  // Every new node declares its counters with an increment of 0, which must not revive the tenant's entries.
  if (increment == 1 || !totals.contains(counter))
    entry(RecordOf(pool, tenant).counters, counter) += increment;
  entry(totals, counter) += increment;
}

void UsageStatistics::CountSession(std::string_view pool, std::string_view tenant) {
  ++RecordOf(pool, tenant).sessionsStarted;
}

void UsageStatistics::AddSample(std::string_view pool, std::string_view tenant, double seconds) {
  Record& record = RecordOf(pool, tenant);
  record.minDuration = record.samples == 0 ? seconds : std::min(record.minDuration, seconds);
  record.maxDuration = std::max(record.maxDuration, seconds);
  record.sumDuration += seconds;
  ++record.samples;
  ++record.sessionsEnded;
}

UsageStatistics::Record& UsageStatistics::RecordOf(std::string_view pool, std::string_view tenant) {
  return entry(entry(current_, tenant), pool);
}

JSON::JOStream UsageStatistics::Record::TakeCounters() {
  JSON::JOStream out = describe(counters);
  std::erase_if(counters, [](const auto& counter) { return counter.second == 0; });
  for (auto& [name, count] : counters) count = 0;
  return out;
}

std::uint32_t UsageStatistics::Record::TakeSessions() {
  // A session that began before counting was turned on ends without having been counted.
  const std::uint32_t ended = std::min(std::exchange(sessionsEnded, 0), sessionsStarted);
  return std::exchange(sessionsStarted, sessionsStarted - ended);
}

JSON::JOStream UsageStatistics::Record::TakeDurations() {
  JSON::JOStream out;
  out.Add("min", std::llround(minDuration));
  out.Add("max", std::llround(maxDuration));
  out.Add("avg", std::llround(samples == 0 ? 0.0 : sumDuration / samples));
  out.Add("sum", std::llround(sumDuration));
  minDuration = maxDuration = sumDuration = 0.0;
  samples = 0;
  return out;
}

JSON::JOStream UsageStatistics::ReportCumulative() const {
  JSON::JOStream pools;
  for (const auto& [pool, counters] : cumulative_) pools.Add(pool, describe(counters));
  JSON::JOStream noTenant;
  noTenant.Add("", pools);
  return noTenant;
}

template <class Value>
JSON::JOStream UsageStatistics::ReportByTenant(Value (Record::*take)()) {
  JSON::JOStream tenants;
  for (auto& [tenant, records] : current_) {
    JSON::JOStream pools;
    for (auto& [pool, record] : records) pools.Add(pool, (record.*take)());
    tenants.Add(tenant, pools);
  }
  return tenants;
}

void UsageStatistics::WriteReport(JSON::JOStream& out, unsigned flags) {
  if (flags & kCumulativeUsage) out.Add("cumulativeUsage", ReportCumulative());
  if (flags & kCurrentUsage) out.Add("currentUsage", ReportByTenant(&Record::TakeCounters));
  if (flags & kCurrentSessions) out.Add("currentSessions", ReportByTenant(&Record::TakeSessions));
  if (flags & kCurrentStats) out.Add("currentStats", ReportByTenant(&Record::TakeDurations));
}

}  // namespace QZ
