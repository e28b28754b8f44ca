#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "engine/client.h"

namespace QZ {

class Outputs;

/// Why a document is not made for a peer now.
enum class DocumentRefusal {
  kNone,
  /// Its connection has been given up: nothing more reaches it.
  kGivenUp,
  /// More than `StrangerBounds::kDocumentWaitingBytes` of its own answers wait for it.
  kOwnAnswersUnread,
  /// Other connections of its source have that much unread, as many as may.
  kNeighboursUnread,
  /// A connection of its source was given up with a document unread a moment ago.
  kNeighbourGivenUp,
};

/// Decides whether the hypervisor makes a document for a peer now. A stranger, a WebSocket peer that nobody
/// vouches for, that asks and does not read what it asked for is made none until it catches up: what it would
/// hold of our memory is bounded already, but not what it would take of the calling thread, which must hold
/// no library lock. Strangers of one source, who may open many connections, share a bounded number of
/// documents that wait unread, so that a crowd that asks once on each connection and never reads costs the
/// thread a few documents, not one for each connection. A peer that has logged in is held to its own bound
/// only: it answers for itself, whatever the other pages behind its address do. For the compute thread only.
///
/// A refused peer is told why (`Explain`), in an answer that waits for it like any other: one that never
/// reads makes them wait up to the bound past which it is read no further, and within what all strangers'
/// output may hold.
class StrangerDocuments {
 public:
  /// How often the connections of a full source are looked at: each look asks the system, and a crowd
  /// asks many times in each round, while a page that has read is let in this much later at most.
  static constexpr std::chrono::milliseconds kLookInterval{5};
  /// Why no document may be made for `client` now, if so. A stranger that may counts as unread for its
  /// source until it has read what waits for it; one that has `loggedIn` does not.
  DocumentRefusal Check(Outputs& outputs, const Client& client, bool loggedIn);
  /// What the peer is told of `refusal`; empty when it is told nothing.
  static const std::string& Explain(DocumentRefusal refusal);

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
