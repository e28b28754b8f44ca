#pragma once

#include <cstdint>
#include <vector>

#include <qz/core/result_code.h>

#include "store/store_value.h"

namespace QZ {

class MasterTable;
class StoreReader;
class StoreWriter;
class VersionedContents;
struct HypervisorAddress;

/// The contents of a store as a file holds them, and as a master sends them to a new peer.
struct ContentsImage {
  struct Record {
    StoreKey key;
    StoreValue value;
  };

  /// Gives `kNothingDone` when there is no record to write.
  static ResultCode Write(StoreWriter& out, const VersionedContents& contents);
  /// Reads to the end of the input, or up to a failure. With an `origin`, the keys are in its numbering.
  static ContentsImage Read(StoreReader& in, const HypervisorAddress* origin = nullptr);

  /// The later record of a key wins; of a damaged image, though, only the keys that `contents` lacks are
  /// taken. Gives the failure of the reading, if any, or `kNothingDone` without records.
  ResultCode MergeInto(VersionedContents& contents) const;

  ResultCode result = kOk;
  VersionStamp persistent;
  std::uint64_t current = 0;
  std::uint64_t lastIssued = 0;
  std::vector<Record> records;
};

/// What precedes the contents in a file: its signature and, for a master, its table.
void writeFileHeader(StoreWriter& out, const MasterTable& masters);
/// Adds the masters that the file names to `masters`.
void readFileHeader(StoreReader& in, MasterTable& masters);

}  // namespace QZ
