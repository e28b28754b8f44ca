#pragma once

#include <cstdint>
#include <map>

#include "store/local_store.h"
#include "store/store_request.h"

namespace QZ {

/// A master's service to callers that have no session, such as clients in other languages. These requests
/// pin nothing, wait for no peer and are not replicated. It lives on the node's compute thread.
class SimpleRequests {
 public:
  explicit SimpleRequests(LocalStore& store) : store_(store) {}

  ResultCode HandlePing(StoreRequest& request);
  ResultCode HandleGetLatest(StoreRequest& request);
  ResultCode HandleSnapshotLatest(StoreRequest& request);
  ResultCode HandleLastSimple(StoreRequest& request);
  ResultCode HandlePutSimple(StoreRequest& request);
  ResultCode HandleCommitSimple(StoreRequest& request);
  ResultCode HandleTranslateKeys(StoreRequest& request);
  ResultCode HandleCreateKeysList(StoreRequest& request);
  ResultCode HandleGetIdentity(StoreRequest& request);
  ResultCode HandleAddObserver(StoreRequest& request);
  ResultCode HandleRemoveObserver(StoreRequest& request);
  ResultCode HandleRemoveChannelObserver(StoreRequest& request);

  /// False when that caller had none.
  bool RemoveObserversOf(const ChannelId& caller);

 private:
  ResultCode ApplyEach(StoreReader& in, std::uint32_t count);

  LocalStore& store_;
  /// By caller, and then by the number that it chose.
  std::map<ChannelId, std::map<std::uint32_t, StoreObservers::Id>> observers_;
};

}  // namespace QZ
