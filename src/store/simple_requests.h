#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "store/local_store.h"
#include "store/store_request.h"

namespace QZ {

/// A master's service to callers that have no session, such as clients in other languages. These requests
/// pin nothing, wait for no peer and are not replicated. It lives on the node's compute thread.
class SimpleRequests {
 public:
  /// A caller watches a few groups of keys, each with one observer.
  static constexpr std::size_t kMaxObserversPerConnection = 64;
  /// The most keys that one answer lists: 1 MiB of them. A caller that wants more asks again.
  static constexpr std::uint64_t kMaxListedKeys = (std::uint64_t{1} << 20) / sizeof(StoreKey);

  using Report = std::function<void(std::string_view text)>;

  /// `report` is told, once for each bound, that a caller has reached it.
  SimpleRequests(LocalStore& store, Report report) : store_(store), report_(std::move(report)) {}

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
  const Report report_;
  bool reportedObserverBound_ = false;
  bool reportedListBound_ = false;
  /// By caller, and then by the number that it chose.
  std::map<ChannelId, std::map<std::uint32_t, StoreObservers::Id>> observers_;
};

}  // namespace QZ
