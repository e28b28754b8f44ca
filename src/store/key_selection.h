#pragma once

#include <cstdint>

#include <qz/core/result_code.h>

#include "store/store_value.h"

namespace QZ {

class VersionedContents;

/// The ways in which a selection is brought to a version. The values travel in messages.
enum class SnapshotMode : std::uint8_t { kRead = 0, kNext = 1, kLast = 2, kPrevious = 255 };

/// Some keys of a store, or all, with the records that they had in one version.
struct KeySelection {
  /// Exactly those keys, with no records yet.
  static KeySelection Of(const StoreKeys& keys);

  /// Lets go of the records; chosen keys stay chosen.
  void ReleaseRecords();

  // These change nothing unless they give `kOk`.

  ResultCode Fill(const VersionedContents& contents, const VersionStamp& version);
  /// `kNothingDone` when there is nowhere to move. Only `kLast` lists the keys that changed, in order.
  ResultCode Move(const VersionedContents& contents, SnapshotMode mode, StoreKeys& changed);

  /// A key that did not exist has a null record.
  StoreValues records;
  /// Invalid until filled.
  VersionStamp stamp;
  bool allKeys = true;
  /// The records are with a caller elsewhere, so only their stamps can tell which have changed.
  bool keysOnly = false;
};

}  // namespace QZ
