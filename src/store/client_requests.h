#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "store/replication.h"

namespace QZ {

/// A master's service to the `ClientStore`s that are connected to it. It lives on the node's compute thread.
class ClientRequests {
 public:
  ClientRequests(LocalStore& store, MasterPeers& peers, Replication& replication)
      : store_(store), peers_(peers), replication_(replication) {}

  /// A connection holds one slot, which a repeated connect gives again. A connect whose requester has gone
  /// or given up gets none.
  ResultCode HandleConnect(StoreRequest& request);
  ResultCode HandleDisconnect(StoreRequest& request);
  ResultCode HandleReleaseValue(StoreRequest& request);
  ResultCode HandleReleaseSnapshot(StoreRequest& request);
  ResultCode HandleGet(StoreRequest& request);
  ResultCode HandlePut(StoreRequest& request);
  ResultCode HandleCommit(StoreRequest& request);
  ResultCode HandleSnapshot(StoreRequest& request);
  ResultCode HandleVersionReport(StoreRequest& request);
  ResultCode HandleCreateKeys(StoreRequest& request);
  ResultCode HandleGetTimestamps(StoreRequest& request);
  ResultCode HandleGetOldest(StoreRequest& request);
  ResultCode HandleGetVersionRecord(StoreRequest& request);
  ResultCode HandleSave(StoreRequest& request);
  ResultCode HandleLoad(StoreRequest& request);

  /// Releases the slot of a client that has left without a word.
  void OnConnectionEnded(const ChannelId& connection);

 private:
  /// What we keep for one client. Records answered by reference are held until it has opened them.
  struct Slot {
    std::uint32_t number;
    ChannelId client;
    StoreValue pinnedValue{};
    StoreValues pinnedSnapshot{};
  };

  /// Reads the aligned slot of a header. Fails the reader, and gives null, unless it is the sender's own.
  Slot* ReadSlot(StoreRequest& request);
  /// Lets go of what the slot holds, and of the slot.
  void Release(std::uint32_t number);
  /// Fails the reader for references when we have no heap.
  ValueForm ReadForm(StoreReader& in) const;
  ResultCode FillSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection, ValueForm form);
  ResultCode MoveSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection, ValueForm form,
                          SnapshotMode mode);

  LocalStore& store_;
  MasterPeers& peers_;
  Replication& replication_;
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::map<ChannelId, std::uint32_t> slotOf_;  ///< By connection.
  std::uint32_t nextSlot_ = 0;
};

}  // namespace QZ
