/*
 * Converts a store's contents to a flat run of records and back. `Write` puts the persistent stamp
 * and two counters first, then the replaced versions found through the history, then the latest
 * version of each key. `Read` collects whole records and remembers how reading ended, and
 * `MergeInto` uses that result to decide how much to take over. Reader and writer share no
 * description of the layout, so a change to the order in one needs the same change in the other.
 */
#include "store/store_file.h"

#include <algorithm>

#include "store/store_reader.h"
#include "store/store_writer.h"
#include "store/versioned_contents.h"

namespace QZ {
namespace {

constexpr std::uint32_t kMagic = 0x50445453;  // "STDP"
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::size_t kFlagPadding = 7;
constexpr std::size_t kStampPadding = 4;

/// A null record is written as an absent-marker: a tombstone as old as the store.
void writeRecord(StoreWriter& out, const MasterTable& masters, StoreKey key, const StoreValue& value,
                 const VersionStamp& deletion) {
  const VersionStamp creation = value ? value.GetCreation() : kZeroStamp;
  out.Put(!value.HasValue()).Zeros(kFlagPadding);
  out.MarkedStamp(creation, masters).Zeros(kStampPadding).MarkedStamp(deletion, masters).Zeros(kStampPadding);
  // Both masters follow both stamps, so a reader can resolve each stamp against its own table.
  out.MasterOf(creation, masters).MasterOf(deletion, masters).Put(key);
  if (value.HasValue()) out.Value(value);
}

ContentsImage::Record readRecord(StoreReader& in) {
  const bool deleted = in.Flag();
  in.Skip(kFlagPadding);
  VersionStamp stamps[2];
  for (VersionStamp& stamp : stamps) {
    stamp = in.RawStamp();
    in.Skip(kStampPadding);
  }
  // A second loop, because the masters come only after both stamps; resolving in the first loop
  // would read the second stamp as a master.
  for (VersionStamp& stamp : stamps) stamp = in.ResolveMaster(stamp);
  const auto& [creation, deletion] = stamps;
  if (!creation.IsValid()) in.Fail();

  // Braces fix the order, key before value. A tombstone is made without reading, as `writeRecord`
  // puts no value for it.
  ContentsImage::Record record{in.Get<StoreKey>(), deleted ? in.Tombstone() : in.Value()};
  if (in) {
    record.value.SetCreation(creation);
    record.value.SetDeletion(deletion);
  }
  return record;
}

}  // namespace

ResultCode ContentsImage::Write(StoreWriter& out, const VersionedContents& contents) {
  const MasterTable& masters = contents.GetMasters();
  out.PortableStamp(contents.GetPersistent(), masters)
      .Put(contents.GetCurrent().counter)
      .Put(contents.GetLastIssued().counter);
  for (const auto& [stamp, entry] : contents.GetHistory()) {
    for (const StoreKey key : entry.changes) {
      // Looks up the version that the change at `stamp` replaced, and that stamp becomes its
      // deletion.
      if (const std::optional<StoreValue> replaced = contents.Lookup(key, stamp))
        writeRecord(out, masters, key, *replaced, stamp);
    }
  }

  std::vector<std::pair<StoreKey, const StoreValue*>> latest;
  contents.VisitLatest([&](StoreKey key, const StoreValue& value) { latest.emplace_back(key, &value); });
  // Sorted by key, so the order in the file does not depend on the order of the visit.
  std::sort(latest.begin(), latest.end());
  // An empty deletion stamp marks the record as its key's latest version.
  for (const auto& [key, value] : latest) writeRecord(out, masters, key, *value, {});
  return latest.empty() ? kNothingDone : kOk;
}

ContentsImage ContentsImage::Read(StoreReader& in, const HypervisorAddress* origin) {
  ContentsImage image;
  image.persistent = in.PortableStamp();
  image.current = in.Counter();
  image.lastIssued = in.Counter();
  while (in && in.GetRemainingSize() >= StoreValue::kHeaderSize) {
    Record record = readRecord(in);
    if (origin) record.key = in.Translate(*origin, record.key);
    // Only whole records are kept, so those ahead of a damaged place can still be merged.
    if (in) image.records.push_back(std::move(record));
  }
  image.result = in.GetResult();
  return image;
}

ResultCode ContentsImage::MergeInto(VersionedContents& contents) const {
  const bool damaged = failed(result);
  if (damaged && records.empty()) return result;
  // The earlier of the two persistent stamps wins, and a damaged image does not move it.
  if (!damaged && contents.GetMasters().IsEarlier(persistent, contents.GetPersistent()))
    contents.SetPersistent(persistent);

  std::uint64_t newest = kZeroStamp.counter;
  for (const auto& [key, value] : records) {
    const std::uint64_t creation = value.GetCreation().counter;
    const bool isAbsentMarker = creation == kZeroStamp.counter;
    // The history of a damaged image may have gaps, so only latest versions of keys not yet
    // present are taken from it.
    if (isAbsentMarker || (damaged && (contents.Find(key) || value.GetDeletion().IsValid()))) continue;
    contents.MergeValue(key, value);
    newest = std::max(newest, creation);
  }
  contents.AdoptCounters(current, lastIssued);
  // Moves past the newest merged record: if that was created at 41, the contents advance to 42.
  contents.AdvanceTo({newest + 1});
  // A damaged image still reports its failure, even though some records were merged.
  return records.empty() ? kNothingDone : result;
}

void writeFileHeader(StoreWriter& out, const MasterTable& masters) {
  out.Put(kMagic).Put(kFormatVersion);
  // A standalone store writes no table. The reader decides by its own master count whether to
  // expect one.
  if (masters.MasterCount() > 0) out.Masters(masters);
}

void readFileHeader(StoreReader& in, MasterTable& masters) {
  if (in.Get<std::uint32_t>() != kMagic || in.Get<std::uint16_t>() != kFormatVersion) in.Fail();
  if (masters.MasterCount() == 0) return;
  const MasterEntries entries = in.Masters();
  // The first bytes of a standalone store's contents can pass for a table, but not for a master's address.
  if (!in || entries.empty() || entries.front().identity.port == 0 || !masters.Learn(entries)) in.Fail();
}

}  // namespace QZ
