#pragma once

#include <cstdint>
#include <string_view>

namespace QZ {

/// A store's name follows these in the names of its nodes. The first is also the pool of its masters.
inline constexpr std::string_view kStoreMasterPrefix = "qz.store.";
inline constexpr std::string_view kReplicatedClientPrefix = "qz.local.store.";
inline constexpr std::string_view kDistantClientPrefix = "qz.distant.store.";

/// The topic on which a master tells its clients of new masters and of resets.
inline constexpr std::string_view kAddMastersEvent = "qz.AddMastersEvent";

/// The first byte of every store message.
enum class StoreOpcode : std::uint8_t {
  kPing = 0,
  kConnect = 1,
  kDisconnect = 2,
  kHello = 3,
  kHelloAnswer = 4,
  kGoodbye = 5,
  kResult = 6,
  kBarrier = 7,
  kGet = 8,
  kGetLatest = 9,
  kSnapshotLatest = 11,
  kReleaseValue = 12,
  kReleaseSnapshot = 13,
  kPut = 14,
  kPutSimple = 15,
  kCommit = 16,
  kCommitSimple = 17,
  kReplicatedPut = 18,
  kReplicatedCommit = 19,
  kRollback = 20,
  kSnapshot = 21,
  kVersionReport = 22,
  kSetPersistent = 23,
  kReset = 24,
  kPeerReset = 25,
  kLastSimple = 28,
  kCreateKeys = 29,
  kKeysCreated = 30,
  kPeerMasters = 31,
  kMastersUpdate = 32,
  kAddObserver = 33,
  kTranslateKeys = 34,
  kCreateKeysList = 35,
  kGetTimestamps = 36,
  kGetOldest = 37,
  kGetIdentity = 38,
  kRemoveObserver = 39,
  kObserverNotification = 40,
  kRemoveChannelObserver = 41,
  kGetVersionRecord = 42,
  kSave = 43,
  kLoad = 44,
  /// Reserved: never sent, and ignored.
  kAddObserverLocal = 45,
};

/// The second byte of `kRollback`.
enum class RollbackMode : std::uint8_t { kFromClient = 0, kProposal = 1, kDecision = 2, kWithdrawal = 3 };

/// How values travel: as their bytes, or as the place of their record in the master's heap.
enum class ValueForm : std::uint8_t { kInline = 0, kByReference = 1 };

}  // namespace QZ
