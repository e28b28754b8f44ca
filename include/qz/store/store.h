#pragma once

#include <cstddef>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/ref.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>
#include <qz/store/key.h>
#include <qz/store/store_settings.h>
#include <qz/store/timestamp.h>

namespace QZ {

class Context;
class Snapshot;
class StoreImpl;

/// A named, versioned key/value store, shared by all who open that name in a grid.
///
///     QZ::Store store(context, "scene");
///     QZ::Timestamp before;
///     store.GetCurrentTimestamp(before);
///     store.Put(1, QZ::Binary::Copy("new"));
///     store.Get(1, value, before);  // still the old value
///
/// Changes are serial on one master, and a write returns once that master has applied it. Masters converge,
/// the later version winning. Only `Save` makes anything durable.
///
/// Thread-safe. A store that could not be opened is empty, and answers everything with `kFail`.
class QZ_API Store {
 public:
  /// A store of this process alone, which needs no hypervisor.
  Store();
  /// Waits for a master. Empty when the context has no hypervisor, `name` begins with "qz.", or no master
  /// answered in time.
  Store(const Context& context, StringView name,
        const StoreSettings& settings = StoreSettings::UseReplication());
  /// For the library's own use.
  explicit Store(StoreImpl& impl);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  /// Keys that nobody else is given; default keys when the master does not answer. A name lets operators
  /// look the value up; several keys are named by it and their index. Keys are not saved: after `Load`,
  /// create them again in the same order.
  Key CreateKey(const char* name = nullptr);
  std::vector<Key> CreateKeys(std::size_t count, const char* name = nullptr);

  /// Each change is a version, which `timestamp` receives. `kFail` when the master was lost.
  ResultCode Put(const Key& key, const Binary& value);
  ResultCode Put(const Key& key, const Binary& value, Timestamp& timestamp);
  ResultCode Put(int key, const Binary& value);
  ResultCode Put(int key, const Binary& value, Timestamp& timestamp);
  ResultCode Delete(const Key& key);
  ResultCode Delete(const Key& key, Timestamp& timestamp);
  ResultCode Delete(int key);
  ResultCode Delete(int key, Timestamp& timestamp);

  /// `value` shares the store's memory and stays valid for as long as it is kept. `kNothingDone` when the
  /// key has no value; `kFail` for a timestamp of another store, or whose version was discarded.
  ResultCode Get(const Key& key, Binary& value);
  ResultCode Get(const Key& key, Binary& value, const Timestamp& timestamp);
  ResultCode Get(int key, Binary& value);
  ResultCode Get(int key, Binary& value, const Timestamp& timestamp);

  /// Fills `snapshot` with the current version, or with that of `timestamp`.
  ResultCode CreateSnapshot(Snapshot& snapshot);
  ResultCode CreateSnapshot(Snapshot& snapshot, const Timestamp& timestamp);

  ResultCode GetCurrentTimestamp(Timestamp& timestamp);
  /// The oldest version that some timestamp still keeps.
  ResultCode GetOldestTimestamp(Timestamp& timestamp);
  /// The versions between the two that a change replaced (with `keys`, a change of one of those), and then
  /// the last. `kNothingDone` when `from` is later than `to`.
  ResultCode GetTimestamps(const Timestamp& from, const Timestamp& to, std::vector<Timestamp>& timestamps,
                           const std::vector<Key>* keys = nullptr);
  /// Makes the store itself keep that version, also across `Save` and `Load`; an empty timestamp ends that.
  /// A client does not wait for its master.
  ResultCode SetPersistent(const Timestamp& timestamp);
  /// Makes that version current again on every master, and discards the later ones.
  ResultCode Rollback(const Timestamp& timestamp);
  /// Discards every value and version on every master. A client does not wait for that.
  ResultCode Reset();

  /// `path` is on the master's machine. `Save` replaces the file at one stroke; `Load` merges it, the later
  /// version winning, into that master alone. Both give `kNothingDone` when there are no records. A
  /// standalone store and a master cannot read each other's files.
  ResultCode Save(StringView path);
  ResultCode Load(StringView path);

  /// The hypervisor of this store's master; an empty host without one.
  void GetLocalMasterIdentifier(ZRTUnicodeString& host, int& port) const;

  /// Ends the observers and, once the master has handled all that was sent, the connection.
  ResultCode Stop();

  /// For the library's own use; null when empty.
  StoreImpl* GetImpl() const;

 private:
  Ref<StoreImpl> impl_;
};

}  // namespace QZ
