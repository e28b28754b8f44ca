#pragma once

#include <string_view>

namespace QZ {

class HypervisorLink;
class NodeCore;

/// Reports a node's failures to its context's error callback and to its hypervisor, with the node's name in
/// front. Thread-safe; it calls user code, so hold no lock.
class ErrorPublisher {
 public:
  ErrorPublisher(const NodeCore& core, const HypervisorLink& link) : core_(core), link_(link) {}

  /// Also logs the text.
  void PublishError(std::string_view text) const;
  void PublishErrorSilently(std::string_view text) const;
  void PublishErrorWithCategory(std::string_view text, std::string_view category) const;

 private:
  const NodeCore& core_;
  const HypervisorLink& link_;
};

}  // namespace QZ
