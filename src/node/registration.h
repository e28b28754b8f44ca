#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <qz/core/json/jostream.h>
#include <qz/core/result_code.h>

#include "engine/client.h"

namespace QZ {

class Audience;
class ContextImpl;
class HypervisorLink;
class Listeners;
class NodeCore;

/// Makes a node known to its hypervisor: at the start, and again whenever a dropped link is needed.
/// Thread-safe.
class Registration {
 public:
  Registration(NodeCore& core, HypervisorLink& link, Listeners& listeners, const Audience& audience);

  /// Opens the link and the configured endpoints, and queues "createNode" ahead of everything else. Blocks. A
  /// failure is reported to the context, and may be followed by another attempt.
  ResultCode ConnectToHypervisor(ContextImpl& context);

  /// Reconnects the link if it had been dropped, and returns its client. A failure is reported to the
  /// context, and the next call tries again.
  Client EnsureHypervisorLink();
  /// Drops the link if `isIdle` says so. No reconnection comes between the two.
  void DropLinkIf(const std::function<bool()>& isIdle);

  /// Whether the hypervisor launched this process for this node's pool.
  bool IsIndexed() const { return index_.has_value(); }

 private:
  /// These return what could not be done; empty on success.
  std::string Register(ContextImpl& context);
  std::string Reconnect(ContextImpl& context);
  std::string OpenLink(ContextImpl& context);

  void Declare(const ContextImpl& context);
  std::string CannotStart(const std::string& reason) const;

  NodeCore& core_;
  HypervisorLink& link_;
  Listeners& listeners_;
  const Audience& audience_;
  const std::optional<int> index_;
  std::mutex linkChange_;
};

}  // namespace QZ
