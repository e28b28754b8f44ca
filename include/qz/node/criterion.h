#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

class CriterionImpl;

/// Says how the hypervisor is to choose a node of a pool.
///
/// Every new criterion gets a process-wide unique number that names the selection; a copy keeps the number
/// of its source. A plain value, owned by one thread at a time. A moved-from criterion may only be assigned
/// or destroyed.
class QZ_API Criterion {
 public:
  /// Any node of the pool, on any hypervisor, however long it takes.
  Criterion();
  Criterion(const Criterion& other);
  Criterion(Criterion&& other) noexcept;
  Criterion& operator=(const Criterion& other);
  Criterion& operator=(Criterion&& other) noexcept;
  ~Criterion();

  /// The node with this identifier. Selecting by an empty identifier fails with `kFail`.
  static Criterion Identifier(StringView identifier);
  /// Only a node of the requester's own hypervisor.
  static Criterion OnlyMyHypervisor();
  /// Only a node of another hypervisor of the grid.
  static Criterion NotMyHypervisor();
  /// A node of the requester's own hypervisor when there is one, else any other.
  static Criterion PreferMyHypervisor();
  /// Shorthands for a default criterion with the setter of the same meaning applied.
  static Criterion NoProcessCreation();
  static Criterion NoQueuing();
  /// `Criterion().WithTimeout(seconds)`: `Timeout(0)` may not wait.
  static Criterion Timeout(int seconds);

  /// The command line that the node must have been launched with, or that a launch is to use.
  Criterion& WithCmdLine(StringView cmdLine);
  /// Gives the selection up after `seconds`. Zero or less means "do not wait", and travels as 0: where no
  /// node is free and the selection would have to wait in the hypervisor's queue, it fails at once. A
  /// default criterion waits as long as it takes.
  Criterion& WithTimeout(int seconds);
  /// Only a node that already runs will do.
  Criterion& WithoutProcessCreation();
  /// The selection fails rather than wait for a node to become free.
  Criterion& WithoutQueuing();
  /// What the new work is expected to need; the hypervisor weighs it against its load.
  Criterion& WithEstimatedMemoryInMB(unsigned megabytes);
  Criterion& WithEstimatedGPUMemoryInMB(unsigned megabytes);

  /// For the library's own use.
  const CriterionImpl& GetImpl() const { return *impl_; }
  CriterionImpl& GetImpl() { return *impl_; }

 private:
  friend class CriterionImpl;
  explicit Criterion(std::unique_ptr<CriterionImpl> impl);

  std::unique_ptr<CriterionImpl> impl_;
};

}  // namespace QZ
