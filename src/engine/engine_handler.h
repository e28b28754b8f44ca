#pragma once

#include <cstdint>

#include <qz/core/binary.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/engine/channel.h>

#include "engine/client.h"
#include "transport/header_word.h"

namespace QZ {

/// The owner of an engine. No engine lock is held during any of these calls.
class EngineHandler {
 public:
  virtual ~EngineHandler() = default;

  // On the dispatching thread, one call at a time.

  /// Sees every message before anything else does; true swallows it. The library's own traffic passes here
  /// too (answers, ends of requests, posts), and the channel's header word tells which is which.
  virtual bool HandleBeforeAuthentication(const Client& /*sender*/, const Binary& /*payload*/, Channel&) {
    return false;
  }
  virtual ResultCode HandleBinaryMessage(HeaderType type, const Client& sender, const Binary& payload,
                                         Channel& channel) = 0;
  virtual ResultCode HandleTextMessage(HeaderType type, const Client& sender, const StringView& text,
                                       Channel& channel) = 0;
  /// Whether to accept a subscription.
  virtual bool HandleSubscription(const StringView& /*topic*/) { return true; }

  // On the I/O thread, which does nothing else meanwhile.

  /// The peer's transport was lost; its "clientClosed" has just been queued.
  virtual void OnConnectionRemoved(const Client&) {}
  /// The hypervisor has begun a delayed stop and grants that many seconds (never 0).
  virtual void OnHypervisorStopping(std::uint32_t /*delayedTimeout*/) {}
  /// Whether a peer's word that it is stopping counts. False drops the notice.
  virtual bool TrustsStoppingNotice(const Client& /*sender*/) { return true; }
};

}  // namespace QZ
