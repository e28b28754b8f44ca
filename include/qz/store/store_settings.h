#pragma once

#include <qz/core/export.h>

namespace QZ {

/// How a `Store` reaches its master.
class QZ_API StoreSettings {
 public:
  static constexpr int noTimeout = -1;

  /// The context's hypervisor gets a master of the store, whose memory the client reads in place.
  static StoreSettings UseReplication() { return {true, noTimeout}; }
  /// Uses a master that exists anywhere in the grid, if one answers within `timeout` milliseconds. Every
  /// read is a request.
  static StoreSettings NoReplication(int timeout) { return {false, timeout}; }

  bool useReplication;
  int timeout;

 private:
  StoreSettings(bool replicated, int milliseconds) : useReplication(replicated), timeout(milliseconds) {}
};

}  // namespace QZ
