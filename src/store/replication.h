#pragma once

#include <string>
#include <vector>

#include "store/local_store.h"
#include "store/master_peers.h"
#include "store/store_pin_set.h"

namespace QZ {

/// Keeps a master in step with its peers: it sends them what its clients do, and applies what theirs do. It
/// lives on the node's compute thread.
class Replication {
 public:
  Replication(LibraryNode& node, LocalStore& store, MasterPeers& peers, HypervisorAddress identity);

  ResultCode Join(const std::string& poolName);

  // What our clients do.

  /// Applies `changes` as one version and sends it on. With a `slot`, that version is pinned for the client.
  AppliedChange Put(StoreKey key, StoreValue value, std::optional<std::uint32_t> slot);
  AppliedChange Commit(StoreValues changes, bool replaceAll, std::optional<std::uint32_t> slot);
  /// The oldest version that a client needs; invalid for none.
  void SetClientVersion(std::uint32_t slot, const VersionStamp& stamp);
  /// Tells the clients and the peers of masters that we have come to know.
  void AnnounceMasters(StoreOpcode event);

  // Requests of clients that involve the peers.

  ResultCode HandleBarrier(StoreRequest& request);
  ResultCode HandleReset(StoreRequest& request);

  // Messages of peers. The last two also come from clients.

  ResultCode HandleHello(StoreRequest& request);
  ResultCode HandleHelloAnswer(StoreRequest& request);
  ResultCode HandleGoodbye(StoreRequest& request);
  ResultCode HandlePeerMasters(StoreRequest& request);
  ResultCode HandleMastersUpdate(StoreRequest& request);
  ResultCode HandleReplicatedPut(StoreRequest& request);
  ResultCode HandleReplicatedCommit(StoreRequest& request);
  ResultCode HandlePeerReset(StoreRequest& request);
  /// Reads on from the second byte.
  ResultCode HandlePeerVersionReport(StoreRequest& request);
  ResultCode HandleSetPersistent(StoreRequest& request);
  ResultCode HandleRollback(StoreRequest& request);

  /// Gives up the rollbacks that were proposed over it, and the masters that left it without a goodbye.
  void OnConnectionEnded(const ChannelId& connection);

 private:
  void Dismiss(std::uint32_t master, const ChannelId& connection);
  void DropProposalsOf(const ChannelId& proposer);

  struct Proposal {
    ChannelId proposer;
    std::uint64_t counter;
  };

  /// The position of the table's sender; nothing for an empty table, and on failure.
  std::optional<std::uint32_t> LearnMasters(StoreReader& in);
  void EmitMasters(StoreOpcode event);
  void Emit(StoreWriter& event);
  LocalStore::Writing LockForChange();
  void KeepForClient(std::uint32_t slot, const AppliedChange& change);
  void ReportClientPins();
  ResultCode MergeChange(StoreRequest& request, const VersionStamp& stamp, bool wantStamp,
                         const StoreValues& changes);
  void ResetHere();

  ResultCode RollbackHere(const VersionStamp& target, const VersionStamp& keepFrom);
  ResultCode ProposeRollback(StoreRequest& request);
  void DecideRollback(const VersionStamp& target, const VersionStamp& keepFrom, const Channel& client);
  ResultCode AcceptProposal(StoreRequest& request, const VersionStamp& target);
  ResultCode ConcludeProposal(StoreRequest& request, RollbackMode mode, const VersionStamp& target,
                              const VersionStamp& keepFrom);
  StoreWriter RollbackMessage(RollbackMode mode, const VersionStamp& target,
                              const VersionStamp& keepFrom) const;

  LibraryNode& node_;
  LocalStore& store_;
  MasterTable& masters_;
  MasterPeers& peers_;
  const HypervisorAddress identity_;
  StorePinSet clientPins_;  ///< By slot.
  StorePinSet masterPins_;  ///< By position in the master table.
  std::vector<Proposal> proposals_;
};

}  // namespace QZ
