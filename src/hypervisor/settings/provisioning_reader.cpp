/*
 * Reads the pools, limits and strategy of a settings document into HypervisorSettingsImpl. There
 * are two layouts: readProcessProvisioning takes a section whose pools have "names", and
 * readAutoScalingPools takes a list whose pools have "poolName". Local pools of both end in
 * declarePool, which checks the keys, fills the shared members and calls AddPool, while distant
 * pools only record a URL. Helpers that can refuse their input return a Problem, empty on success,
 * and the SettingsReader reports it. The strategy has to be read before the pools, since their
 * criteria are built from it.
 */
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "hypervisor/settings/pool_keys.h"
#include "hypervisor/settings/settings_reader.h"

namespace QZ {
namespace {

using JSON::JIStream;
using JSON::Member;
using Names = std::vector<std::string>;
using Problem = std::optional<std::string>;
using enum JSON::ValueKind;

constexpr MemoryLimitKeys kProvisioningLimit{"hardMemoryLimitInMBForProvisioning",
                                             "hardMemoryLimitInPercentForProvisioning"};

// The UnSerialize functions report through a string that stays empty on success; this turns it
// into the form that FailOn takes.
Problem asProblem(const std::string& error) { return error.empty() ? Problem() : error; }

// Asks for the key first, so that an explicit 0 is kept apart from a missing key.
int readCount(const JIStream& element, const char* key, int fallback) {
  return element.Exist(key) ? element.ReadInt32(key) : fallback;
}

/// The pool keys besides the flags and the estimates, with the kinds that they take.
constexpr std::pair<std::string_view, JSON::ValueKind> kOtherPoolKeys[] = {
    {"names", kStrings},
    {"poolName", kString},
    {"poolName", kStrings},
    {"distant", kString},
    {"launcher", kObject},
    {"execute", kObject},
    {"criterion", kObject},
    {"strategy", kObject},
    {"timeoutInSeconds", kNumber},
    {"reducedTimeoutInSeconds", kNumber},
    {"maxNumConnectionsPerNode", kNumber},
    {PoolKeys::kMemoryLimit.megabytes, kNumber},
    {PoolKeys::kMemoryLimit.percent, kNumber},
    {PoolKeys::kMaxNodes, kNumber},
    {PoolKeys::kMinNodes, kNumber},
    {PoolKeys::kMinAvailableNodes, kNumber},
};

/// The kinds that a pool key takes; empty for a name that is no pool key.
std::vector<JSON::ValueKind> kindsOfPoolKey(std::string_view name) {
  const auto named = [&](const auto& field) { return name == field.key; };
  if (std::ranges::any_of(PoolKeys::kFlags, named)) return {kBool};
  if (std::ranges::any_of(PoolKeys::kEstimates, named)) return {kNumber};
  std::vector<JSON::ValueKind> kinds;
  // Collects all matching rows instead of stopping at the first, because "poolName" is listed
  // twice, as a string and as a list of strings.
  for (const auto& [key, kind] : kOtherPoolKeys) {
    if (key == name) kinds.push_back(kind);
  }
  return kinds;
}

/// Warns of keys that no pool has, and fails on a pool key of the wrong kind, whose value would be read as
/// nothing at all: a time-out of "sixty" would stop each node at once. Says whether the pool can be declared.
bool checkPoolKeys(SettingsReader& reader, const JIStream& element) {
  // The loop goes on after a wrong kind, so that one reading reports each bad key of the pool.
  // Unknown keys only warn and leave the result true.
  bool fits = true;
  for (const Member& member : JSON::listMembers(element)) {
    const std::vector<JSON::ValueKind> kinds = kindsOfPoolKey(member.name);
    if (kinds.empty()) {
      reader.Warn("Unknown key: " + member.name);
    } else if (std::ranges::count(kinds, member.kind) == 0) {
      reader.Fail(describeWrongKind(member, kinds.front()));
      fits = false;
    }
  }
  return fits;
}

/// Completes `pool` with the members that both versions share, and declares it even when they are wrong.
void declarePool(SettingsReader& reader, const Names& names, PoolSettings pool, const JIStream& element) {
  if (!checkPoolKeys(reader, element)) return;
  for (const auto& [key, flag] : PoolKeys::kFlags) pool.*flag = element.ReadBoolean(key);
  for (const auto& [key, estimate] : PoolKeys::kEstimates) pool.*estimate = element.ReadUint32(key);

  // Limiting a pool to one user implies limiting it to that user's tenant. If the tenant key is
  // missing, it is switched on silently; if it is present, it was given as false, and that
  // contradiction is reported.
  if (pool.limitConnectionToFirstCASUser && !pool.limitConnectionToFirstTenant) {
    if (element.Exist("limitConnectionToFirstTenant")) {
      reader.Fail(
          "The key limitConnectionToFirstTenant must be true when limitConnectionToFirstCASUser is true");
    }
    pool.limitConnectionToFirstTenant = true;
  }
  reader.FailOn(PoolKeys::kMemoryLimit.CheckExclusive(element));
  reader.FailOn(PoolKeys::kMemoryLimit.CheckRange(element));
  pool.hardMemoryLimitInMBForPool = PoolKeys::kMemoryLimit.Read32(element);
  reader.settings.AddPool(names, pool);
}

void readLocalPool(SettingsReader& reader, const Names& names, const JIStream& element) {
  const HypervisorSettingsImpl& settings = reader.settings;
  PoolSettings pool;
  std::string error;
  // The meaning of the criterion's keys depends on the strategy, which must already be in the
  // settings.
  pool.criterion = AutoScalingCriterion::UnSerializeV2(settings.provisioningStrategy, element, error);
  reader.FailOn(asProblem(error));

  if (!settings.processServices) {
    pool.launcher =
        ExecuteAutoScalingOptions::UnSerialize(element.ReadObject("launcher"), "executable", error);
    reader.FailOn(asProblem(error));
  } else if (element.Exist("launcher")) {
    reader.Fail("The keys processServices and launcher are mutually exclusive");
  }

  pool.maxNumberOfNodes = readCount(element, PoolKeys::kMaxNodes, pool.maxNumberOfNodes);
  // Compares with the maximum, which therefore has to be read before either minimum. The fallback
  // of a missing key is checked as well. With a maximum of 3, a minimum of 3 passes and 4 is
  // refused.
  const auto readMinimum = [&](const char* key, int fallback) {
    const int minimum = readCount(element, key, fallback);
    if (pool.maxNumberOfNodes < minimum) {
      reader.Fail(fmt::format("The {} must be higher than the {}", PoolKeys::kMaxNodes, key));
    }
    return minimum;
  };
  pool.minNumberOfNodes = readMinimum(PoolKeys::kMinNodes, pool.minNumberOfNodes);
  pool.minNumberOfAvailableNodes =
      readMinimum(PoolKeys::kMinAvailableNodes, settings.GetDefaultMinNumberOfAvailableNodes());

  // The steps above report and carry on, so that one reading can list several mistakes; the pool
  // is declared only while the settings count as valid.
  if (settings.IsValid()) declarePool(reader, names, std::move(pool), element);
}

void readDistantPool(SettingsReader& reader, const Names& names, const JIStream& element, bool runTime,
                     bool linked) {
  const std::string url = element.ReadStdString("distant");
  if (url.empty()) return;
  if (linked) {
    return reader.Fail(
        "Add Distant Provisioning is unauthorized when the Hypervisor is linked to other Hypervisors");
  }
  if (element.Exist("launcher")) {
    // The list can be empty here, because the caller reports missing names without stopping.
    return reader.Fail("The keys distant and launcher are mutually exclusive, fix the pool: " +
                       (names.empty() ? "" : names.front()));
  }
  for (const std::string& name : names) {
    // At run time a new URL replaces the old one, whereas in a file a repeated name is an error. A
    // refused name does not stop the ones after it.
    if (!reader.settings.AddDistantPool(name, url, runTime)) reader.Fail("Duplicated distant pool: " + name);
  }
}

Problem readMemoryLimit(HypervisorSettingsImpl& settings, const JIStream& section) {
  if (Problem problem = kProvisioningLimit.CheckExclusive(section)) return problem;
  if (Problem problem = kProvisioningLimit.CheckRange(section)) return problem;
  settings.hardMemoryLimitInMBForProvisioning = kProvisioningLimit.Read(section);
  // The flag is raised only for a real limit, because HasLimits looks at the flags and not at the
  // values.
  if (settings.hardMemoryLimitInMBForProvisioning != 0)
    settings.limitFlags |= HypervisorSettingsImpl::kMemoryLimit;
  return std::nullopt;
}

Problem readCpuLimits(HypervisorSettingsImpl& settings, const JIStream& section) {
  if (!section.Exist("cpuLimits")) return std::nullopt;
  const auto limits = section.ReadUint64s("cpuLimits");
  // The size is tested first, so that the minimum and maximum below never see an empty list. A sum
  // that wraps round to 100 needs a huge value, which the upper bound of 95 then refuses.
  if (limits.size() != 3 || std::reduce(limits.begin(), limits.end()) != 100) {
    return "cpuLimits must have 3 values and the sum must be 100";
  }
  if (std::ranges::min(limits) < 5 || std::ranges::max(limits) > 95)
    return "cpuLimits value must be between 5 and 95";
  // Two values are enough, as the third is what remains of 100: {50, 30, 20} stores 50 and 30.
  settings.cpuLimitFirst = limits[0];
  settings.cpuLimitSecond = limits[1];
  settings.limitFlags |= HypervisorSettingsImpl::kCpuLimit;
  return std::nullopt;
}

Problem readCustomLoadLevels(HypervisorSettingsImpl& settings, const JIStream& section) {
  const std::vector<double> cpu = section.ReadDoubles("cpuLoads");
  const std::vector<double> ram = section.ReadDoubles("ramPercents");
  const std::vector<double> gpu = section.ReadDoubles("gpuPercents");
  // The longest list sets the number of thresholds, and the others must match it or be empty.
  // Sizes 4, 0 and 4 pass; 4, 0 and 3 do not.
  const std::size_t count = std::max({cpu.size(), ram.size(), gpu.size()});
  for (const std::size_t size : {cpu.size(), ram.size(), gpu.size()}) {
    if (size != 0 && size != count)
      return "Metrics (cpuLoads, ramPercents and gpuPercents) must have the same size";
  }
  if (count == 0) return "Metrics (cpuLoads, ramPercents and gpuPercents) can't all be empty";

  const std::vector<int> order = section.ReadInt32s("categoryOrder");
  // There is one more level than thresholds, for a load below the first of them. Two thresholds
  // take an order such as {1, 0, 2}; {0, 0, 2} fails the permutation test below, which keeps each
  // category in use exactly once.
  if (order.size() != count + 1) return "Category order must have 1 more element than metrics";
  std::vector<int> categories(order.size());
  std::iota(categories.begin(), categories.end(), 0);
  if (!std::ranges::is_permutation(order, categories)) {
    return fmt::format("Category order must have unique values from 0 to {}", count);
  }
  // A watched parent process turns on test mode, which replaces the last thresholds given here.
  settings.loadLevels.Set(cpu, ram, gpu, order, settings.HasParentPid());
  return std::nullopt;
}

Problem refuseCustomLoadLevels(const JIStream& section) {
  for (const char* key : {"cpuLoads", "ramPercents", "categoryOrder"}) {
    if (section.Exist(key)) return fmt::format("The key {} must only be used in custom strategy", key);
  }
  return std::nullopt;
}

Problem readStrategy(HypervisorSettingsImpl& settings, const JIStream& section) {
  std::string error;
  const auto strategy = AutoScalingStrategy::UnSerializeV2(section, error);
  if (!error.empty()) return error;
  const bool custom = strategy.GetType() == AutoScalingStrategy::Type::kCustom;
  Problem problem = custom ? readCustomLoadLevels(settings, section) : refuseCustomLoadLevels(section);
  // Stored only once the section has passed. Custom load levels are already in place by then, and
  // only the cloud and on-premise strategies bring their own.
  if (!problem) settings.SetProvisioningStrategy(strategy);
  return problem;
}

}  // namespace

void readProvisioningPool(SettingsReader& reader, const JIStream& element, bool runTime, bool linked) {
  const Names names = element.ReadStdStrings("names");
  // Reports and goes on, so that mistakes in the rest of the element come out in the same reading.
  if (names.empty()) reader.Fail("The key names must be set and not empty");
  for (const std::string& name : names) {
    if (reader.settings.HasPool(name)) reader.Fail("Duplicated provisioning pool: " + name);
  }
  if (element.Exist("distant")) {
    readDistantPool(reader, names, element, runTime, linked);
  } else {
    readLocalPool(reader, names, element);
  }
}

void readProcessProvisioning(SettingsReader& reader, const Member& member) {
  const JIStream section = member.Object();
  // Stops at the first problem and leaves the pools unread, since they would be interpreted with a
  // strategy that was not accepted.
  for (const auto readPart : {readMemoryLimit, readCpuLimits, readStrategy}) {
    if (reader.FailOn(readPart(reader.settings, section))) return;
  }
  reader.settings.containerRegistry = section.ReadStdString("containerRegistry");
  for (const JIStream& element : section.ReadObjects("pools")) {
    readProvisioningPool(reader, element, /*runTime=*/false, /*linked=*/false);
  }
}

void readAutoScalingPools(SettingsReader& reader, const Member& pools) {
  // Files without a version hold the launcher's members in the pool object itself.
  const bool inlineLauncher = reader.settings.version == 0;
  for (const JIStream& element : pools.Objects()) {
    PoolSettings pool;
    std::string error;
    pool.criterion = AutoScalingCriterion::UnSerialize(element.ReadObject("criterion"), error);
    // Unlike readLocalPool, an error here ends the whole list; pools declared before it stay
    // declared.
    if (reader.FailOn(asProblem(error))) return;
    pool.launcher = ExecuteAutoScalingOptions::UnSerialize(
        inlineLauncher ? element : element.ReadObject("execute"), "launcherExecutable", error);
    if (reader.FailOn(asProblem(error))) return;
    pool.maxNumberOfNodes = readCount(element, PoolKeys::kMaxNodes, pool.maxNumberOfNodes);

    Names names = element.ReadStdStrings("poolName");
    // "poolName" may be a list or a single string, so an empty list leads to a second attempt as a
    // string.
    if (names.empty()) names.push_back(element.ReadStdString("poolName"));
    declarePool(reader, names, std::move(pool), element);
  }
}

}  // namespace QZ
