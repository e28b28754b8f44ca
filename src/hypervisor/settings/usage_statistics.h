#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace JSON {
class JOStream;
}

namespace QZ {

/// Counts how much each pool is used, in total and by tenant. Not thread-safe.
///
/// Callers count only for pools that `IsEnabled`. The tenant of a requester without one is the empty text.
/// The figures belong to pools and tenants, not to the peers that report them, so they stay when a peer
/// leaves; what peers can make them keep is bounded instead. A count that would keep a name longer than
/// `StrangerBounds::kUsageNameBytes`, or more names than `kUsageNames`, is dropped, and a stranger's adds no
/// name past `kUsageNamesForStrangers`; patterns are not counted against these. The length is bounded for
/// what anyone may report; a trusted reporter may use longer names.
class UsageStatistics {
 public:
  /// Who reports a count.
  enum class Reporter {
    kAnyone,    ///< Its names, which anybody may have chosen, are bounded in length.
    kStranger,  ///< A WebSocket peer: its names are bounded in length and take a share of the names.
    kTrusted,   ///< A peer of the hypervisor's own: its names are as long as it likes.
  };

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
  /// Tries the patterns only, so it costs the same however many pools have been counted.
  bool IsEnabled(std::string_view pool) const;

  /// `report` hears once of each limit that a count runs into.
  void OnLimitReached(std::function<void(const std::string&)> report) { reportLimit_ = std::move(report); }

  /// Raises a counter. A counter that the pool already has is raised for the tenant only by increments of 1.
  void Add(std::string_view pool, std::string_view tenant, std::string_view counter, std::uint32_t increment,
           Reporter reporter = Reporter::kAnyone);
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

    /// Also subtracts the counters that it forgets from `names`.
    JSON::JOStream TakeCounters(std::size_t& names);
    std::uint32_t TakeSessions();
    JSON::JOStream TakeDurations();
  };

  /// How many names the tenant's record of the pool would add, with `counter` unless it is null.
  std::size_t CountNewNames(std::string_view pool, std::string_view tenant,
                            const std::string_view* counter) const;
  /// Whether `added` more names may be kept, `names` among them. Books them when they may.
  bool MayKeep(std::initializer_list<std::string_view> names, std::size_t added,
               Reporter reporter = Reporter::kAnyone);
  void ReportOnce(bool& reported, const std::string& text) const;
  Record& RecordOf(std::string_view pool, std::string_view tenant);
  JSON::JOStream ReportCumulative() const;
  template <class Take>
  JSON::JOStream ReportByTenant(const Take& take);

  std::vector<std::string> patterns_;
  /// Keyed by the enabled patterns, and by the pools that were counted.
  ByName<Counters> cumulative_;
  /// Keyed by tenant, then by pool.
  ByName<ByName<Record>> current_;
  /// The keys of both, patterns aside.
  std::size_t names_ = 0;
  std::function<void(const std::string&)> reportLimit_;
  bool reportedLength_ = false;
  bool reportedCount_ = false;
  bool reportedStrangersCount_ = false;
};

}  // namespace QZ
