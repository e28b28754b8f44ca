#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "engine/client.h"

namespace QZ {

class Outputs;

/// Decides whether the hypervisor makes a document for a peer now. A stranger, a WebSocket peer that nobody
/// vouches for, that asks and does not read what it asked for is made none until it catches up: what it would
/// hold of our memory is bounded already, but not what it would take of the calling thread, which must hold
/// no library lock. Strangers of one source, who may open many connections, share a bounded number of
/// documents that wait unread, so that a crowd that asks once on each connection and never reads costs the
/// thread a few documents, not one for each connection: the bounds are
/// `StrangerBounds::kDocumentWaitingBytes`, `kUnreadDocumentsPerAddress` and `kDocumentPauseAfterGivenUp`.
/// For the compute thread only.
class StrangerDocuments {
 public:
  /// How often the connections of a full source are looked at: each look asks the system, and a crowd
  /// asks many times in each round, while a page that has read is let in this much later at most.
  static constexpr std::chrono::milliseconds kLookInterval{5};
  /// Whether a document may be made for `client` now. One that may counts as unread for its source until
  /// it has read what waits for it.
  bool MayMakeFor(Outputs& outputs, const Client& client);

 private:
  using Clock = std::chrono::steady_clock;

  /// The strangers of one source that were made a document and had not read it when last looked at.
  struct Source {
    std::vector<Client> unread;
    Clock::time_point nextLook;
    /// No document is made for a newcomer of the source before then.
    Clock::time_point pausedUntil;
  };

  static bool IsGivenUp(const Client& client);
  /// What waits for the peer in this process and in the system's buffers.
  static std::size_t UnreadBy(const Client& client);
  /// Forgets the connections that have closed, and, when it is time to look, those of `asking` that have
  /// caught up.
  void Prune(const std::string& asking);

  std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace QZ
