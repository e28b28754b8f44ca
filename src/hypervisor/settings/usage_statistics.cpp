#include "hypervisor/settings/usage_statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <qz/core/json/jostream.h>
#include <qz/system/match.h>

#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// Like `map[name]`, but allocates only for a new name.
template <class Map>
typename Map::mapped_type& entry(Map& map, std::string_view name) {
  const auto found = map.find(name);
  return found != map.end() ? found->second : map[std::string(name)];
}

/// Null when `map` has no such entry.
template <class Map>
const typename Map::mapped_type* find(const Map& map, std::string_view name) {
  const auto found = map.find(name);
  return found != map.end() ? &found->second : nullptr;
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

void UsageStatistics::Enable(std::string_view pattern) {
  if (std::ranges::find(patterns_, pattern) != patterns_.end()) return;
  patterns_.emplace_back(pattern);
  // A pool that was counted before is a pattern from now on.
  if (!cumulative_.contains(pattern)) {
    entry(cumulative_, pattern);
  } else if (names_ > 0) {
    --names_;
  }
}

bool UsageStatistics::IsEnabled(std::string_view pool) const {
  const std::string name(pool);
  return std::ranges::any_of(
      patterns_, [&](const std::string& pattern) { return match(pattern.c_str(), name.c_str()); });
}

void UsageStatistics::Add(std::string_view pool, std::string_view tenant, std::string_view counter,
                          std::uint32_t increment, Reporter reporter) {
  const Counters* totals = find(cumulative_, pool);
  const bool known = totals && totals->contains(counter);
  // Every new node declares its counters with an increment of 0, which must not revive the tenant's entries.
  const bool forTenant = increment == 1 || !known;
  const std::size_t added =
      (totals ? 0 : 1) + (known ? 0 : 1) + (forTenant ? CountNewNames(pool, tenant, &counter) : 0);
  if (!MayKeep({pool, tenant, counter}, added, reporter)) return;

  if (forTenant) entry(RecordOf(pool, tenant).counters, counter) += increment;
  entry(entry(cumulative_, pool), counter) += increment;
}

void UsageStatistics::CountSession(std::string_view pool, std::string_view tenant) {
  if (MayKeep({pool, tenant}, CountNewNames(pool, tenant, nullptr))) ++RecordOf(pool, tenant).sessionsStarted;
}

void UsageStatistics::AddSample(std::string_view pool, std::string_view tenant, double seconds) {
  if (!MayKeep({pool, tenant}, CountNewNames(pool, tenant, nullptr))) return;
  Record& record = RecordOf(pool, tenant);
  record.minDuration = record.samples == 0 ? seconds : std::min(record.minDuration, seconds);
  record.maxDuration = std::max(record.maxDuration, seconds);
  record.sumDuration += seconds;
  ++record.samples;
  ++record.sessionsEnded;
}

std::size_t UsageStatistics::CountNewNames(std::string_view pool, std::string_view tenant,
                                           const std::string_view* counter) const {
  const ByName<Record>* records = find(current_, tenant);
  const Record* record = records ? find(*records, pool) : nullptr;
  const bool newCounter = counter && !(record && record->counters.contains(*counter));
  return (records ? 0 : 1) + (record ? 0 : 1) + (newCounter ? 1 : 0);
}

bool UsageStatistics::MayKeep(std::initializer_list<std::string_view> names, std::size_t added,
                              Reporter reporter) {
  if (added == 0) return true;
  const auto tooLong = [](std::string_view name) { return name.size() > StrangerBounds::kUsageNameBytes; };
  if (reporter != Reporter::kTrusted && std::ranges::any_of(names, tooLong)) {
    ReportOnce(reportedLength_,
               fmt::format("The usage statistics count nothing under a name longer than {} bytes",
                           StrangerBounds::kUsageNameBytes));
    return false;
  }
  if (reporter == Reporter::kStranger && names_ + added > StrangerBounds::kUsageNamesForStrangers) {
    ReportOnce(reportedStrangersCount_,
               fmt::format("The usage statistics hold {} names and count nothing under a new one that a "
                           "WebSocket peer reports",
                           names_));
    return false;
  }
  if (names_ + added > StrangerBounds::kUsageNames) {
    ReportOnce(reportedCount_,
               fmt::format("The usage statistics hold {} names and count nothing under a new one", names_));
    return false;
  }
  names_ += added;
  return true;
}

void UsageStatistics::ReportOnce(bool& reported, const std::string& text) const {
  if (!std::exchange(reported, true) && reportLimit_) reportLimit_(text);
}

UsageStatistics::Record& UsageStatistics::RecordOf(std::string_view pool, std::string_view tenant) {
  return entry(entry(current_, tenant), pool);
}

JSON::JOStream UsageStatistics::Record::TakeCounters(std::size_t& names) {
  JSON::JOStream out = describe(counters);
  names -= std::erase_if(counters, [](const auto& counter) { return counter.second == 0; });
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

template <class Take>
JSON::JOStream UsageStatistics::ReportByTenant(const Take& take) {
  JSON::JOStream tenants;
  for (auto& [tenant, records] : current_) {
    JSON::JOStream pools;
    for (auto& [pool, record] : records) pools.Add(pool, take(record));
    tenants.Add(tenant, pools);
  }
  return tenants;
}

void UsageStatistics::WriteReport(JSON::JOStream& out, unsigned flags) {
  if (flags & kCumulativeUsage) out.Add("cumulativeUsage", ReportCumulative());
  if (flags & kCurrentUsage)
    out.Add("currentUsage", ReportByTenant([this](Record& record) { return record.TakeCounters(names_); }));
  if (flags & kCurrentSessions)
    out.Add("currentSessions", ReportByTenant([](Record& record) { return record.TakeSessions(); }));
  if (flags & kCurrentStats)
    out.Add("currentStats", ReportByTenant([](Record& record) { return record.TakeDurations(); }));
}

}  // namespace QZ
