/*
 * Converts auto-scaling settings to and from two JSON layouts, and tests whether a JSON
 * description has the same strategy as a criterion. The first layout nests the strategy in an
 * object, with its name under "type"; the V2 layout puts the name under "strategy" and the
 * criterion's own fields in a separate stream. Both share one pair of helpers and differ there
 * only in the key for the name. Readers report bad input through `error`, so a caller must look at
 * it before using the result.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/node/auto_scaling.h>

namespace QZ {
namespace {

using Type = AutoScalingStrategy::Type;

/// Indexed by the type.
constexpr std::array kStrategyNames = {"linearDistribution",   "linearDistributionByMemory",
                                       "maximizeDistribution", "cloud",
                                       "on-premise",           "custom"};

// Stands in when the JSON has no "timeoutInSeconds"; a value that is present, even 0, is taken as
// it is.
constexpr double kDefaultTimeoutInSeconds = 600.0;

void writeStrategy(const AutoScalingStrategy& strategy, const char* nameKey, JSON::JOStream& stream) {
  stream.Add(nameKey, strategy.GetName());
  // The constructor holds the percentage at 0 for the other types, so there is nothing to write
  // for them.
  if (strategy.GetType() == Type::kMaximizeDistribution)
    stream.Add("maxRAMPercent", strategy.GetMaxRAMPercent());
}

AutoScalingStrategy readStrategy(const JSON::JIStream& object, const char* nameKey, std::string& error) {
  const std::string name = object.ReadStdString(nameKey);
  // The position in the table becomes the enumerator, so the names must keep the order of `Type`:
  // "cloud" is found at index 3 and gives the type whose value is 3.
  const auto* known = std::find(kStrategyNames.begin(), kStrategyNames.end(), name);
  if (known == kStrategyNames.end()) {
    error =
        "Unknown strategy: " + name +
        "\nValid values are: linearDistribution, linearDistributionByMemory, maximizeDistribution, cloud, "
        "on-premise or custom";
    return {};
  }
  // A percentage that comes with another type is dropped by the constructor, without an error.
  const AutoScalingStrategy strategy(static_cast<Type>(known - kStrategyNames.begin()),
                                     object.ReadUint32("maxRAMPercent"));
  // The strategy is still returned along with this error, so only `error` tells the caller that it
  // was refused.
  if (strategy.GetType() == Type::kMaximizeDistribution && strategy.GetMaxRAMPercent() == 0) {
    error = "maxRAMPercent must be defined and > 0 with maximizeDistribution";
  }
  return strategy;
}

double readSeconds(const JSON::JIStream& object, const char* key, double fallback) {
  return object.Exist(key) ? object.ReadDouble(key) : fallback;
}

// Absent means 1, which is why the writers add the field only for values above 1.
int readConnectionsPerNode(const JSON::JIStream& object) {
  return object.Exist("maxNumConnectionsPerNode") ? object.ReadInt32("maxNumConnectionsPerNode") : 1;
}

}  // namespace

// Normalizes the percentage, so that two strategies of one type compare equal whatever was passed:
// a "cloud" strategy made with 80 holds 0. `IsCompatible` relies on this.
AutoScalingStrategy::AutoScalingStrategy(Type type, std::uint32_t maxRAMPercent)
    : type_(type), maxRAMPercent_(type == Type::kMaximizeDistribution ? maxRAMPercent : 0) {}

// `at` throws `std::out_of_range` for a type beyond the table instead of reading past its end.
const char* AutoScalingStrategy::GetName() const {
  return kStrategyNames.at(static_cast<std::size_t>(type_));
}

void AutoScalingStrategy::Serialize(JSON::JOStream& stream) const { writeStrategy(*this, "type", stream); }

AutoScalingStrategy AutoScalingStrategy::UnSerialize(const JSON::JIStream& object, std::string& error) {
  return readStrategy(object, "type", error);
}

void AutoScalingStrategy::SerializeV2(JSON::JOStream& stream) const {
  writeStrategy(*this, "strategy", stream);
}

AutoScalingStrategy AutoScalingStrategy::UnSerializeV2(const JSON::JIStream& object, std::string& error) {
  return readStrategy(object, "strategy", error);
}

AutoScalingCriterion::AutoScalingCriterion(const AutoScalingStrategy& strategy, int maxNumConnectionsPerNode,
                                           double timeoutInSeconds, double reducedTimeoutInSeconds)
    : strategy_(strategy),
      maxNumConnectionsPerNode_(maxNumConnectionsPerNode),
      timeoutInSeconds_(timeoutInSeconds),
      reducedTimeoutInSeconds_(reducedTimeoutInSeconds) {}

// `kSameTimeout` is a marker, not a duration: 300 with the marker gives 300 for both time-outs,
// and `SerializeV2` then leaves the reduced one out.
AutoScalingCriterion AutoScalingCriterion::ByConnection(int maxNumConnectionsPerNode, double timeoutInSeconds,
                                                        const AutoScalingStrategy& strategy,
                                                        double reducedTimeoutInSeconds) {
  return {strategy, maxNumConnectionsPerNode, timeoutInSeconds,
          reducedTimeoutInSeconds == kSameTimeout ? timeoutInSeconds : reducedTimeoutInSeconds};
}

AutoScalingCriterion AutoScalingCriterion::ByIdentifier(double timeoutInSeconds,
                                                        const AutoScalingStrategy& strategy,
                                                        double reducedTimeoutInSeconds) {
  return ByConnection(0, timeoutInSeconds, strategy, reducedTimeoutInSeconds);
}

// Compares only the strategy's name and percentage, both for equality; time-outs and connection
// counts may differ. The description must be in the first layout, not V2.
bool AutoScalingCriterion::IsCompatible(const JSON::JIStream& description) const {
  const JSON::JIStream strategy = description.ReadObject("strategy");
  return strategy.ReadStringView("type").ToStd() == strategy_.GetName() &&
         strategy.ReadUint32("maxRAMPercent") == strategy_.GetMaxRAMPercent();
}

void AutoScalingCriterion::Serialize(JSON::JOStream& stream) const {
  JSON::JOStream strategy;
  strategy_.Serialize(strategy);
  stream.Add("strategy", strategy);
  stream.Add("timeoutInSeconds", timeoutInSeconds_);
  stream.Add("reducedTimeoutInSeconds", reducedTimeoutInSeconds_);
  if (maxNumConnectionsPerNode_ > 1) stream.Add("maxNumConnectionsPerNode", maxNumConnectionsPerNode_);
}

AutoScalingCriterion AutoScalingCriterion::UnSerialize(const JSON::JIStream& object, std::string& error) {
  std::string problem;
  const auto strategy = AutoScalingStrategy::UnSerialize(object.ReadObject("strategy"), problem);
  // The strategy's error is collected in a local string, so that text already in `error` is not
  // taken for a failure of this read. On success `error` stays untouched.
  if (!problem.empty()) {
    error = problem;
    return {};
  }
  return {strategy, readConnectionsPerNode(object),
          readSeconds(object, "timeoutInSeconds", kDefaultTimeoutInSeconds), 0.0};
}

// Needs two streams because this layout keeps the strategy apart from the criterion; for the same
// reason `UnSerializeV2` takes a strategy that has already been read.
void AutoScalingCriterion::SerializeV2(JSON::JOStream& strategyStream,
                                       JSON::JOStream& criterionStream) const {
  strategy_.SerializeV2(strategyStream);
  criterionStream.Add("timeoutInSeconds", timeoutInSeconds_);
  // Left out when it equals the full time-out, since the reader falls back to that: 600 and 600
  // write one field and read back as both.
  if (reducedTimeoutInSeconds_ < timeoutInSeconds_) {
    criterionStream.Add("reducedTimeoutInSeconds", reducedTimeoutInSeconds_);
  }
  if (maxNumConnectionsPerNode_ > 1)
    criterionStream.Add("maxNumConnectionsPerNode", maxNumConnectionsPerNode_);
}

AutoScalingCriterion AutoScalingCriterion::UnSerializeV2(const AutoScalingStrategy& strategy,
                                                         const JSON::JIStream& object, std::string& error) {
  const double timeout = readSeconds(object, "timeoutInSeconds", kDefaultTimeoutInSeconds);
  // The fallback is the time-out just read, not the default, so the order of these two reads
  // matters: a lone "timeoutInSeconds" of 120 gives 120 and 120.
  const double reduced = readSeconds(object, "reducedTimeoutInSeconds", timeout);
  if (reduced > timeout)
    error = "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds";
  return {strategy, readConnectionsPerNode(object), timeout, reduced};
}

}  // namespace QZ
