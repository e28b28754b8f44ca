#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace JSON {
class JOStream;
}

namespace QZ {

/// Counts how much each pool is used, in total and by tenant. Not thread-safe.
///
/// Callers count only for pools that `IsEnabled`. The tenant of a requester without one is the empty text.
class UsageStatistics {
 public:
  /// The counters that every report shows; nodes may add their own.
  static constexpr const char* kSelects = "selects";
  static constexpr const char* kAborted = "#aborted";
  static constexpr const char* kTimeout = "#timeout";

  /// The parts of a report. All but the first start afresh once they have been reported.
  static constexpr unsigned kCumulativeUsage = 1;
  static constexpr unsigned kCurrentUsage = 2;
  static constexpr unsigned kCurrentSessions = 4;
  static constexpr unsigned kCurrentStats = 8;

  /// Turns counting on for the pools that match `pattern` ("*" and "?", ignoring case).
  void Enable(std::string_view pattern);
  bool IsEnabled(std::string_view pool) const;

  /// Raises a counter. A counter that the pool already has is raised for the tenant only by increments of 1.
  void Add(std::string_view pool, std::string_view tenant, std::string_view counter, std::uint32_t increment);
  /// A session of the tenant has begun on a node of the pool.
  void CountSession(std::string_view pool, std::string_view tenant);
  /// A session has ended after `seconds`.
  void AddSample(std::string_view pool, std::string_view tenant, double seconds);

  /// Adds one member to `out` for each part named in `flags`.
  void WriteReport(JSON::JOStream& out, unsigned flags);

 private:
  template <class Value>
  using ByName = std::map<std::string, Value, std::less<>>;
  using Counters = ByName<std::uint32_t>;

  struct Record {
    Counters counters;
    std::uint32_t sessionsStarted = 0;
    std::uint32_t sessionsEnded = 0;
    double minDuration = 0.0;
    double maxDuration = 0.0;
    double sumDuration = 0.0;
    std::uint32_t samples = 0;

    JSON::JOStream TakeCounters();
    std::uint32_t TakeSessions();
    JSON::JOStream TakeDurations();
  };

  Record& RecordOf(std::string_view pool, std::string_view tenant);
  JSON::JOStream ReportCumulative() const;
  template <class Value>
  JSON::JOStream ReportByTenant(Value (Record::*take)());

  /// Keyed by the enabled patterns, and by the pools that were counted.
  ByName<Counters> cumulative_;
  /// Keyed by tenant, then by pool.
  ByName<ByName<Record>> current_;
};

}  // namespace QZ
