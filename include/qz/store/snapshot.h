#pragma once

#include <memory>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/store/key.h>

namespace QZ {

class Snapshot;
struct SnapshotImpl;

/// Told of the changes to the keys of a snapshot.
class QZ_API SnapshotObserver {
 public:
  virtual ~SnapshotObserver() = default;

  /// Called on the store's observer thread, once `snapshot` has moved to the current version. It may use the
  /// store and read the snapshot, but must destroy neither, nor delete this observer.
  virtual void OnChange(Snapshot& snapshot, const std::vector<Key>& changedKeys) = 0;
};

/// The values that some keys, or all, had in one version of a store; `Store::CreateSnapshot` fills it.
/// It holds the values and not the version: to step with `Next` and `Prev`, keep a `Timestamp` as well.
///
/// For one thread at a time, beside its observer's. Until it is filled, every call gives `kFail`.
class QZ_API Snapshot {
 public:
  /// All keys, including those that are created later.
  Snapshot();
  explicit Snapshot(const std::vector<Key>& keys);
  Snapshot(const int* keys, int count);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  /// `kNothingDone` when the key is not covered or has no value.
  ResultCode Get(const Key& key, Binary& value) const;
  ResultCode Get(int key, Binary& value) const;

  /// Step over one change of the covered keys. `kNothingDone` when there is none, `kFail` when the store no
  /// longer keeps the snapshot's version.
  ResultCode Next();
  ResultCode Prev();
  /// Moves to the current version and lists the keys that changed; `kNothingDone` when already there.
  ResultCode Last(std::vector<Key>& changedKeys);
  ResultCode Last(std::vector<int>& changedKeys);

  /// Calls `Last` every `period` seconds and reports what changed. Takes over `observer`, which was made with
  /// `new`, unless the result is `kFail`: the snapshot has one already, or no store.
  ResultCode CreateObserver(SnapshotObserver* observer, double period);
  /// Waits for a call of the observer that is under way.
  ResultCode DeleteObserver();

  /// For the library's own use.
  SnapshotImpl& GetImpl() const { return *impl_; }

 private:
  const std::unique_ptr<SnapshotImpl> impl_;
};

}  // namespace QZ
