#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QZ {

class Boxing;
struct HypervisorCore;
struct PoolResource;

/// The boxes that confine what a hypervisor launches. None is made while the settings have no limits.
class ProcessBoxes {
 public:
  explicit ProcessBoxes(HypervisorCore& core) : core_(core) {}

  /// The box of the hypervisor's own programs, inside which all others lie. It is made on first use, on the
  /// compute thread or before that starts; null when that fails, which is reported once.
  Boxing* Internals();
  /// The box of a pool, made on first use; null for the same reasons.
  Boxing* OfPool(const std::string& pool, PoolResource& resource);

 private:
  void MakeInternals();

  HypervisorCore& core_;
  std::once_flag internalsMade_;
  std::shared_ptr<Boxing> internals_;
  /// A box ends its processes when it goes, and the nodes of a pool that is removed must stay.
  std::vector<std::shared_ptr<Boxing>> poolBoxes_;
};

}  // namespace QZ
