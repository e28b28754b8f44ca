#pragma once

#include <cstdint>
#include <string>

#include <qz/node/criterion.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// How a node is chosen. The numbers travel in "id?"; "my" hypervisor is the one evaluating the request.
enum class SelectionPolicy : std::int32_t {
  kAny = 0,
  kOnlyMyHypervisor = 1,
  kNotMyHypervisor = 2,
  kPreferMyHypervisor = 3,
  kIdentifier = 5,
  kMyself = 6,
};

/// The value behind a `Criterion`, as the node runtime and the hypervisor handle it. Freely copied.
class CriterionImpl {
 public:
  /// The time-out of a selection that waits as long as it takes.
  static constexpr std::int32_t kNoTimeout = -1;
  /// The time-out of a selection that may not wait: the hypervisor refuses it rather than queue it.
  static constexpr std::int32_t kNoWait = 0;

  /// Both take a new unique number.
  CriterionImpl() : CriterionImpl(SelectionPolicy::kAny) {}
  explicit CriterionImpl(SelectionPolicy policy, std::string name = {});

  /// The next process-wide number; the first is 1. Thread-safe.
  static std::int32_t CreateUniqueId();

  /// Reads the members that `Serialize` wrote, unique number included. Missing ones are 0, false or empty.
  static CriterionImpl UnSerialize(const JSON::JIStream& message);
  /// Adds the criterion's members to the enclosing message.
  void Serialize(JSON::JOStream& message) const;

  /// A public handle on a copy of this value.
  Criterion ToCriterion() const;

  CriterionImpl& WithCmdLine(std::string cmdLine);
  /// Zero or less gives `kNoWait`.
  CriterionImpl& WithTimeout(int seconds);
  CriterionImpl& WithoutProcessCreation();
  CriterionImpl& WithoutQueuing();
  CriterionImpl& WithEstimatedMemoryInMB(std::uint32_t megabytes);
  CriterionImpl& WithEstimatedGPUMemoryInMB(std::uint32_t megabytes);

  void ChangeId() { uniqueId_ = CreateUniqueId(); }
  /// Rewrites the policy for the hypervisor that the request is handed on to, and returns it.
  SelectionPolicy ShiftPolicyAfterDispatch();

  std::int32_t GetUniqueId() const { return uniqueId_; }
  /// A policy read from a peer may be none of the enumerators.
  SelectionPolicy GetPolicy() const { return policy_; }
  const std::string& GetName() const { return name_; }
  const std::string& GetCmdLine() const { return cmdLine_; }
  /// Seconds. Negative waits for ever; 0 may not wait at all.
  std::int32_t GetTimeout() const { return timeout_; }
  std::uint32_t GetEstimatedMemoryInMB() const { return estimatedMemoryInMB_; }
  std::uint32_t GetEstimatedGPUMemoryInMB() const { return estimatedGPUMemoryInMB_; }
  bool AllowsQueuing() const { return !noQueuing_; }
  bool AllowsProcessCreation() const { return !noProcess_; }
  bool IsIdentifierWithoutName() const { return policy_ == SelectionPolicy::kIdentifier && name_.empty(); }

  bool HasSameUniqueId(const CriterionImpl& other) const { return uniqueId_ == other.uniqueId_; }
  /// Criteria are ordered by their unique numbers.
  bool operator<(const CriterionImpl& other) const { return uniqueId_ < other.uniqueId_; }

 private:
  explicit CriterionImpl(const JSON::JIStream& message);

  std::int32_t uniqueId_;
  SelectionPolicy policy_;
  std::string name_;
  std::string cmdLine_;
  std::int32_t timeout_ = kNoTimeout;
  bool noQueuing_ = false;
  bool noProcess_ = false;
  std::uint32_t estimatedMemoryInMB_ = 0;
  std::uint32_t estimatedGPUMemoryInMB_ = 0;
};

}  // namespace QZ
