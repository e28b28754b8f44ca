#pragma once

#include <string_view>

#include "engine/traffic_recorder.h"

namespace QZ {

/// A traffic recorder as its node sees it.
class NodeRecorder : public TrafficRecorder {
 public:
  /// The hypervisor wants the node's traffic from now on. Called on the compute thread, perhaps repeatedly.
  virtual void Connect() = 0;
  /// Called from any thread, only while the recorder is active.
  virtual void RecordEvent(std::string_view message, ResultCode result) = 0;
};

}  // namespace QZ
