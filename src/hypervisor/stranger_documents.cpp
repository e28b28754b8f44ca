#include "hypervisor/stranger_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "engine/output.h"
#include "engine/outputs.h"
#include "transport/stranger_bounds.h"

namespace QZ {

DocumentRefusal StrangerDocuments::Check(Outputs& outputs, const Client& client, bool loggedIn) {
  if (client.IsVouchedFor()) return DocumentRefusal::kNone;
  // What this thread makes for strangers must not outrun the writing of it, or it would pass that bound.
  outputs.KeepStrangersWithinBudget();
  if (client.IsClosing() || IsGivenUp(client)) return DocumentRefusal::kGivenUp;
  if (Outputs::GetWaitingCost(client) > StrangerBounds::kDocumentWaitingBytes)
    return DocumentRefusal::kOwnAnswersUnread;
  if (loggedIn) return DocumentRefusal::kNone;

  const std::string source = client.GetPeerSource();
  Prune(source);
  Source& asking = sources_[source];
  std::vector<Client>& unread = asking.unread;
  if (std::ranges::find(unread, client) != unread.end()) return DocumentRefusal::kNone;
  if (unread.size() >= StrangerBounds::kUnreadDocumentsPerAddress) return DocumentRefusal::kNeighboursUnread;
  if (Clock::now() < asking.pausedUntil) return DocumentRefusal::kNeighbourGivenUp;
  unread.push_back(client);
  return DocumentRefusal::kNone;
}

const std::string& StrangerDocuments::Explain(DocumentRefusal refusal) {
  static const std::string kNothing;
  static const std::string kOwn = fmt::format(
      "The hypervisor makes no document for a connection while more than {} KiB of its answers wait unread: "
      "read them, then ask again",
      StrangerBounds::kDocumentWaitingBytes / 1024);
  static const std::string kNeighbours = fmt::format(
      "The hypervisor makes no document for a connection while {} other connections from its address have "
      "more than {} KiB unread each, unless it has logged in: ask again once they have read",
      StrangerBounds::kUnreadDocumentsPerAddress, StrangerBounds::kDocumentWaitingBytes / 1024);
  static const std::string kNeighbourLost = fmt::format(
      "The hypervisor makes no document for a new connection from an address for {} s after one of its "
      "connections was closed with a document unread, unless it has logged in: ask again then",
      StrangerBounds::kDocumentPauseAfterGivenUp.count());
  switch (refusal) {
    case DocumentRefusal::kOwnAnswersUnread:
      return kOwn;
    case DocumentRefusal::kNeighboursUnread:
      return kNeighbours;
    case DocumentRefusal::kNeighbourGivenUp:
      return kNeighbourLost;
    case DocumentRefusal::kNone:
    case DocumentRefusal::kGivenUp:
      break;
  }
  return kNothing;
}

bool StrangerDocuments::IsGivenUp(const Client& client) {
  const std::shared_ptr<Output> transport = client.GetTransport();
  return transport && transport->IsGivenUp();
}

std::size_t StrangerDocuments::UnreadBy(const Client& client) {
  const std::shared_ptr<Output> transport = client.GetTransport();
  return Outputs::GetWaitingCost(client) + (transport ? transport->GetUnsentBytes() : 0);
}

/// Only the connections of the asking source are measured, which keeps the cost of a question bounded by
/// what one source may hold; a closed one anywhere is let go, so that it holds nothing of its connection. One
/// that has been given up keeps its place until it has closed: what waited for it is not read, and its
/// memory is not free before then.
void StrangerDocuments::Prune(const std::string& asking) {
  const Clock::time_point now = Clock::now();
  for (auto entry = sources_.begin(); entry != sources_.end();) {
    Source& source = entry->second;
    const bool look = entry->first == asking && now >= source.nextLook;
    if (look) source.nextLook = now + kLookInterval;
    std::erase_if(source.unread, [&](const Client& client) {
      if (client.IsClosing()) {
        if (IsGivenUp(client)) source.pausedUntil = now + StrangerBounds::kDocumentPauseAfterGivenUp;
        return true;
      }
      return look && !IsGivenUp(client) && UnreadBy(client) <= StrangerBounds::kDocumentWaitingBytes;
    });
    const bool idle = source.unread.empty() && now >= source.pausedUntil;
    entry = idle && entry->first != asking ? sources_.erase(entry) : std::next(entry);
  }
}

}  // namespace QZ
