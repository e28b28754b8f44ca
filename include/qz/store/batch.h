#pragma once

#include <memory>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/store/key.h>
#include <qz/store/timestamp.h>

namespace QZ {

class Snapshot;
class Store;
struct BatchImpl;

/// Changes that become one version of a store: readers see all of them or none. For one thread at a time.
/// A batch of an empty store or an unfilled snapshot answers everything with `kFail`.
class QZ_API Batch {
 public:
  explicit Batch(Store& store);
  /// Starts with the changes that make the store agree with `snapshot`: the covered keys get the values that
  /// they have there, or are deleted. For a snapshot of all keys, that includes keys created since.
  explicit Batch(Snapshot& snapshot);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  /// These replace any earlier change of the key in the batch.
  ResultCode Put(const Key& key, const Binary& value);
  ResultCode Put(int key, const Binary& value);
  ResultCode Delete(const Key& key);
  ResultCode Delete(int key);

  /// `kNothingDone` for an empty batch. The batch keeps its changes, and may be committed again.
  ResultCode Commit() const;
  ResultCode Commit(Timestamp& timestamp) const;

 private:
  const std::unique_ptr<BatchImpl> impl_;
};

}  // namespace QZ
