#pragma once

#include <memory>
#include <mutex>

#include <qz/store/snapshot.h>

#include "store/store_impl.h"

namespace QZ {

struct SnapshotImpl {
  /// Binds the snapshot to `source`; after a failure it is unfilled.
  ResultCode Fill(StoreImpl& source, const VersionStamp& stamp);
  ResultCode Move(SnapshotMode mode, StoreKeys& changed);

  /// Guards the next two against the observer thread.
  std::mutex mutex;
  Ref<StoreImpl> store;
  KeySelection selection;

  std::unique_ptr<SnapshotObserver> observer;
  /// The store whose thread calls the observer.
  Ref<StoreImpl> observed;
  StoreObservers::Id observerId = 0;
};

}  // namespace QZ
