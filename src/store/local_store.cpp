/*
 * Serves a store from versioned contents in this process. Operations take a shared lock to read
 * the contents and an exclusive one to change or pin them, and hold it until the work on the
 * contents is done. Key names lie outside that lock, in an object with its own. Saving and loading
 * keep file access outside the lock, so that a slow disk does not hold up other callers.
 */
#include "store/local_store.h"

#include <new>

#include <qz/core/file_io.h>

#include "platform/file_system.h"
#include "store/store_file.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace QZ {
namespace {

// Calls itself at most once: when the heap cannot hold the version record, it tries again without
// a heap, and a failure there throws.
VersionedContents createContents(const MasterTable& masters, StoreHeap heap) {
  StoreValue versionRecord = StoreValue::Create(heap, {});
  if (versionRecord) return {masters, std::move(heap), std::move(versionRecord)};
  if (!heap) throw std::bad_alloc();
  return createContents(masters, nullptr);
}

// Runs under the lock that the change was made with, so no other change can come between the two.
// The pin is set whatever the change's result is.
ResultCode pinChange(VersionedContents& contents, const AppliedChange& change, VersionPin* pin) {
  if (pin) *pin = contents.Pin(change.stamp);
  return change.result;
}

/// The system would take a NUL for the end of the path, and open another file.
bool isPath(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

}  // namespace

// The base class is constructed before the members, so `GetMasters()` can be used here.
LocalStore::LocalStore(StoreHeap heap) : contents_(createContents(GetMasters(), std::move(heap))) {}

// The empty stamp makes `Get` look for the latest record.
std::optional<Binary> LocalStore::GetByName(std::string_view name) {
  const std::optional<StoreKey> key = names_.Find(name);
  Binary value;
  if (!key || Get(*key, {}, value) != kOk) return std::nullopt;
  return value;
}

std::optional<StoreKey> LocalStore::CreateKeys(std::uint64_t count, std::string_view name) {
  return names_.Create(count, name);
}

// An invalid stamp asks for the latest record, and a key without one gives `kNothingDone`. With a
// valid stamp, a lookup that yields nothing gives `kFail`.
ResultCode LocalStore::Get(StoreKey key, const VersionStamp& stamp, Binary& value) {
  const Reading contents = LockShared();
  if (!stamp.IsValid()) {
    const StoreValue* latest = contents->Find(key);
    return latest ? handOut(*latest, value) : kNothingDone;
  }
  const std::optional<StoreValue> record = contents->Lookup(key, stamp);
  return record ? handOut(*record, value) : kFail;
}

ResultCode LocalStore::Write(StoreKey key, StoreValue record, VersionPin* pin) {
  const Writing contents = Lock();
  return pinChange(*contents, contents->ApplyOne(key, std::move(record)), pin);
}

ResultCode LocalStore::Commit(const StoreValues& changes, bool replaceAll, VersionPin* pin) {
  // Copied before locking, so that a large batch does not keep others waiting.
  StoreValues written = changes;
  const Writing contents = Lock();
  return pinChange(*contents, contents->ApplyBatch(written, replaceAll), pin);
}

// Finds the current version and pins it under one lock; otherwise a change could replace it in
// between.
ResultCode LocalStore::PinCurrent(VersionPin& pin) {
  const Writing contents = Lock();
  pin = contents->Pin(contents->GetCurrent());
  return kOk;
}

ResultCode LocalStore::PinOldest(VersionPin& pin) {
  const Writing contents = Lock();
  pin = contents->Pin(contents->GetOldest());
  return kOk;
}

ResultCode LocalStore::PinVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                                   std::vector<VersionPin>& pins) {
  const Writing contents = Lock();
  std::vector<VersionStamp> versions;
  const ResultCode result = contents->ListVersions(from, to, keys, versions);
  // Pinned under the lock that the list was made with, so none of the versions can go before its
  // pin is set. Pins are appended to those already in `pins`.
  for (const VersionStamp& version : versions) pins.push_back(contents->Pin(version));
  return result;
}

// The stamp's `master` is a position in the issuer's own table, so it is replaced by the issuer's
// position in ours, or by 0 without an issuer. An issuer that we do not know fails, and so does a
// stamp that clamping to the oldest version would alter.
ResultCode LocalStore::PinForeign(VersionStamp stamp, const HypervisorAddress* issuer, VersionPin& pin) {
  const std::optional<std::uint32_t> position = issuer ? GetMasters().FindMaster(*issuer) : 0;
  if (!position) return kFail;
  stamp.master = *position;
  const Writing contents = Lock();
  if (contents->ClampToOldest(stamp) != stamp) return kFail;
  pin = contents->Pin(stamp);
  return kOk;
}

ResultCode LocalStore::Fill(KeySelection& selection, const VersionStamp& stamp) {
  const Reading contents = LockShared();
  return selection.Fill(*contents, stamp.IsValid() ? stamp : contents->GetCurrent());
}

ResultCode LocalStore::Move(KeySelection& selection, SnapshotMode mode, StoreKeys& changed) {
  // The temporary returned by `LockShared()` lives until the end of the full expression, so the
  // lock covers the whole move.
  return selection.Move(*LockShared(), mode, changed);
}

ResultCode LocalStore::SetPersistent(const VersionStamp& stamp) {
  const Writing contents = Lock();
  // An invalid stamp passes unchecked; `Stop` uses one to clear the setting.
  if (stamp.IsValid() && !contents->HasVersion(stamp)) return kFail;
  contents->SetPersistent(stamp);
  return kOk;
}

ResultCode LocalStore::Reset() {
  Lock()->Reset();
  return kOk;
}

ResultCode LocalStore::Save(const std::string& path) {
  StoreWriter out;
  writeFileHeader(out, GetMasters());
  // The shared lock ends with this statement: the image is built in memory under it, and the file
  // is written afterwards.
  const ResultCode result = ContentsImage::Write(out, *LockShared());
  const std::optional<Binary> image = out.Finish();
  if (!image) return kOutOfMemory;

  // These only view bytes that `image` owns, so it must outlive the call that writes them.
  std::vector<std::string_view> pieces;
  for (const Binary& piece : image->GetPieces()) pieces.push_back(piece.View());
  return isPath(path) && Platform::replaceFile(path, pieces) ? result : kFail;
}

ResultCode LocalStore::Load(const std::string& path) {
  Binary bytes;
  if (!isPath(path) || !Platform::isRegularFile(path.c_str()) || !readFile(path, bytes)) return kFail;
  BinaryReader source(std::move(bytes));
  StoreReader in(source, GetMasters(), GetHeap());
  readFileHeader(in, GetMasters());
  // The whole file is read and parsed before the exclusive lock is taken, which then covers only
  // the merge.
  const ContentsImage image = ContentsImage::Read(in);
  return image.MergeInto(*Lock());
}

// The destructor calls this too, so it must bear running a second time.
void LocalStore::Stop() {
  StoreImpl::Stop();
  Lock()->SetPersistent({});
}

}  // namespace QZ
