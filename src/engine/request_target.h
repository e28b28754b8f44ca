#pragma once

#include <cstdint>
#include <memory>

namespace QZ {

class Binary;
class Client;
class Engine;
class TraceContext;

/// Where a request, and later its interrupt, is sent: a connected peer or one that is still being selected.
/// Called from any thread, with no engine lock held.
class RequestTarget {
 public:
  virtual ~RequestTarget() = default;

  /// Sends the message, or keeps it until the peer is connected. False when the target is closed, or when
  /// `from` is given and is not the target's engine.
  virtual bool Send(std::uint64_t header, const Binary& payload, const Engine* from,
                    const TraceContext& trace) = 0;

  /// Whether `client` is the peer behind the target, so that losing it ends the target's requests.
  virtual bool IsBoundTo(const Client& client) const = 0;
};

/// The target for a peer that is already connected. It does not keep the engine alive.
std::shared_ptr<RequestTarget> makeRequestTarget(Engine& engine, Client client);

}  // namespace QZ
