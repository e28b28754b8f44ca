#pragma once

#include <cstdint>
#include <string>

#include <qz/core/export.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// How the processes of a pool are spread over the machines of a grid.
///
/// The readers of this header set `error` when they refuse their input, and leave it untouched otherwise.
class QZ_API AutoScalingStrategy {
 public:
  enum class Type : std::uint8_t {
    kLinearDistribution = 0,
    kLinearDistributionByMemory = 1,
    kMaximizeDistribution = 2,
    kCloud = 3,
    kOnPremise = 4,
    kCustom = 5,
  };

  AutoScalingStrategy() = default;
  /// `maxRAMPercent` is kept only by `kMaximizeDistribution`.
  explicit AutoScalingStrategy(Type type, std::uint32_t maxRAMPercent = 0);

  Type GetType() const { return type_; }
  std::uint32_t GetMaxRAMPercent() const { return maxRAMPercent_; }
  /// The name of the type in the settings.
  const char* GetName() const;
  /// Whether the strategy goes by load categories, as those of the second settings version do.
  bool IsV2Strategy() const { return type_ >= Type::kCloud; }

  /// First settings version: "type" and "maxRAMPercent".
  void Serialize(JSON::JOStream& stream) const;
  static AutoScalingStrategy UnSerialize(const JSON::JIStream& object, std::string& error);
  /// Second settings version: "strategy" and "maxRAMPercent".
  void SerializeV2(JSON::JOStream& stream) const;
  static AutoScalingStrategy UnSerializeV2(const JSON::JIStream& object, std::string& error);

  bool operator==(const AutoScalingStrategy&) const = default;

 private:
  Type type_ = Type::kLinearDistribution;
  std::uint32_t maxRAMPercent_ = 0;
};

/// When a pool grows and shrinks: how many requesters one node serves, and how long it may stay idle.
class QZ_API AutoScalingCriterion {
 public:
  /// As a reduced time-out: the same as the ordinary one.
  static constexpr double kSameTimeout = -1.0;

  /// All zero.
  AutoScalingCriterion() = default;

  /// A new node is needed when every node has `maxNumConnectionsPerNode` requesters.
  static AutoScalingCriterion ByConnection(int maxNumConnectionsPerNode, double timeoutInSeconds,
                                           const AutoScalingStrategy& strategy = {},
                                           double reducedTimeoutInSeconds = kSameTimeout);
  /// A new node is needed for every new identifier.
  static AutoScalingCriterion ByIdentifier(double timeoutInSeconds, const AutoScalingStrategy& strategy = {},
                                           double reducedTimeoutInSeconds = kSameTimeout);

  const AutoScalingStrategy& GetStrategy() const { return strategy_; }
  /// 0 for a criterion by identifier.
  int GetMaxNumConnectionsPerNode() const { return maxNumConnectionsPerNode_; }
  double GetTimeoutInSeconds() const { return timeoutInSeconds_; }
  double GetReducedTimeoutInSeconds() const { return reducedTimeoutInSeconds_; }

  /// Whether `description`, in the form that `Serialize` writes, names the same strategy.
  bool IsCompatible(const JSON::JIStream& description) const;

  /// First settings version, with the strategy as a nested object. The reduced time-out reads back as 0.
  void Serialize(JSON::JOStream& stream) const;
  static AutoScalingCriterion UnSerialize(const JSON::JIStream& object, std::string& error);
  /// Second settings version, where all pools share the strategy of their section.
  void SerializeV2(JSON::JOStream& strategyStream, JSON::JOStream& criterionStream) const;
  static AutoScalingCriterion UnSerializeV2(const AutoScalingStrategy& strategy, const JSON::JIStream& object,
                                            std::string& error);

 private:
  AutoScalingCriterion(const AutoScalingStrategy& strategy, int maxNumConnectionsPerNode,
                       double timeoutInSeconds, double reducedTimeoutInSeconds);

  AutoScalingStrategy strategy_;
  int maxNumConnectionsPerNode_ = 0;
  double timeoutInSeconds_ = 0.0;
  double reducedTimeoutInSeconds_ = 0.0;
};

}  // namespace QZ
