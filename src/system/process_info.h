#pragma once

#include <cstdint>

#include <qz/core/cuid.h>

namespace QZ {

/// Identifies a process in the hypervisor's records: by its pid or, when it runs in a container, by a uid.
class ProcessInfo {
 public:
  ProcessInfo() = default;
  explicit ProcessInfo(const Cuid& uid) : uid_(uid) {}
  explicit ProcessInfo(int32_t pid) : pid_(pid) {}

  /// 0 when unknown.
  int32_t GetPid() const { return pid_; }
  bool HasUid() const { return !uid_.Empty(); }
  const Cuid& GetUid() const { return uid_; }

 private:
  Cuid uid_;
  int32_t pid_ = 0;
};

}  // namespace QZ
