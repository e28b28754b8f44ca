#include "hypervisor/stranger_documents.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "engine/output.h"
#include "engine/outputs.h"
#include "transport/stranger_bounds.h"

namespace QZ {

bool StrangerDocuments::MayMakeFor(Outputs& outputs, const Client& client) {
  if (client.IsVouchedFor()) return true;
  // What this thread makes for strangers must not outrun the writing of it, or it would pass that bound.
  outputs.KeepStrangersWithinBudget();
  if (Outputs::GetWaitingCost(client) > StrangerBounds::kDocumentWaitingBytes || IsGivenUp(client))
    return false;

  const std::string source = client.GetPeerSource();
  Prune(source);
  Source& asking = sources_[source];
  std::vector<Client>& unread = asking.unread;
  if (std::ranges::find(unread, client) != unread.end()) return true;
  if (unread.size() >= StrangerBounds::kUnreadDocumentsPerAddress || Clock::now() < asking.pausedUntil)
    return false;
  unread.push_back(client);
  return true;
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
