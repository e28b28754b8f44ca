/*
 * Answers whether a protocol switch is on by looking for its environment variable once and keeping
 * the answer in a function-local static. The first call of each function therefore fixes its
 * result, and a variable set later has no effect. Initialising such a static is thread-safe, so
 * first calls may race.
 */
#include "core/compatibility.h"

#include <qz/core/environment.h>

namespace QZ {
namespace {

// With `QZC_ALL` present, the switch's own variable is not even looked up.
bool isSwitchedOn(StringView variable) { return compatAll() || isEnvSet(variable); }

}  // namespace

bool compatAll() {
  static const bool on = isEnvSet("QZC_ALL");
  return on;
}

bool compatAutoDisconnect() {
  static const bool on = isSwitchedOn("QZC_AUTODISCONNECT");
  return on;
}

bool compatClientClosedIsRemoved() {
  static const bool on = isSwitchedOn("QZC_CLIENT_CLOSED_IS_REMOVED");
  return on;
}

bool compatIdsWithSelected() {
  static const bool on = isSwitchedOn("QZC_IDS_WITH_SELECTED");
  return on;
}

bool compatRedirectCloseId() {
  static const bool on = isSwitchedOn("QZC_REDIRECT_CLOSEID");
  return on;
}

bool compatRemoveConnection() {
  static const bool on = isSwitchedOn("QZC_REMOVE_CONNECTION");
  return on;
}

bool compatRemoveOrphanGraphNodes() {
  static const bool on = isSwitchedOn("QZC_REMOVE_ORPHAN_GRAPH_NODES");
  return on;
}

bool compatShmHeartbeat() {
  static const bool on = isSwitchedOn("QZC_SHM_HEARTBEAT");
  return on;
}

bool compatSurviveHypervisorLoss() {
  static const bool on = isSwitchedOn("QZC_SURVIVE_HYPERVISOR_LOSS");
  return on;
}

bool compatUnusedTimeout() {
  static const bool on = isSwitchedOn("QZC_UNUSED_TIMEOUT");
  return on;
}

}  // namespace QZ
