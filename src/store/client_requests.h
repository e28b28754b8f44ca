#pragma once

#include <cstdint>
#include <unordered_map>

#include "store/replication.h"

namespace QZ {

/// A master's service to the `ClientStore`s that are connected to it. It lives on the node's compute thread.
class ClientRequests {
 public:
  ClientRequests(LocalStore& store, MasterPeers& peers, Replication& replication)
      : store_(store), peers_(peers), replication_(replication) {}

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
  /// Fails the reader for references when we have no heap.
  ValueForm ReadForm(StoreReader& in) const;
  ResultCode FillSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection, ValueForm form);
  ResultCode MoveSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection, ValueForm form,
                          SnapshotMode mode);

  LocalStore& store_;
  MasterPeers& peers_;
  Replication& replication_;
  std::unordered_map<std::uint32_t, Slot> slots_;
  std::uint32_t nextSlot_ = 0;
};

}  // namespace QZ
