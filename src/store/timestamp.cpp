/*
 * Carries timestamps and keys between stores as bytes, and converts between public timestamps and
 * the pins behind them. Writing fills a temporary `StoreWriter`, whose finished bytes are appended
 * to the caller's writer; reading wraps the caller's reader in a `StoreReader`. A master's
 * identity goes along, because positions and key numbers differ from store to store.
 */
#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/store/store.h>
#include <qz/store/timestamp.h>

#include "store/store_impl.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace QZ {
namespace {

/// The table of a writer's master may still be on its way to the reader's.
constexpr std::chrono::seconds kKeySpacePatience{1};

ResultCode append(BinaryWriter& writer, StoreWriter& part) {
  // A part that ran out of memory is dropped whole, before any of it reaches `writer`.
  const std::optional<Binary> bytes = part.Finish();
  return bytes ? writer.WriteBuffer(*bytes) : kOutOfMemory;
}

}  // namespace

Timestamp::Timestamp(TimestampImpl& impl) : impl_(&impl) {}

const TimestampImpl* Timestamp::GetImpl() const { return impl_.Get(); }

Timestamp StoreImpl::ToTimestamp(const VersionPin& pin) {
  return pin.stamp.IsValid() ? Timestamp(*makeRef<TimestampImpl>(*this, pin)) : Timestamp();
}

VersionStamp StoreImpl::StampOf(const Timestamp& timestamp) const {
  // A stamp's master is a position in its own store's table, so a timestamp of another store
  // counts as invalid here.
  const TimestampImpl* impl = timestamp.GetImpl();
  return impl && &impl->GetStore() == this ? impl->GetStamp() : VersionStamp();
}

ResultCode BinaryWriter::WriteTimestamp(const Timestamp& timestamp) {
  const TimestampImpl* impl = timestamp.GetImpl();
  if (!impl || failed(impl->GetStore().AwaitReplication(impl->GetStamp()))) return kFail;
  return append(*this, StoreWriter().PortableStamp(impl->GetStamp(), impl->GetStore().GetMasters()));
}

ResultCode BinaryReader::ReadTimestamp(Timestamp& timestamp, const Store& store) {
  StoreImpl* impl = store.GetImpl();
  if (!impl) return kFail;
  return impl->WithTimestamp(&timestamp, [&](VersionPin* pin) {
    StoreReader in(*this, impl->GetMasters(), impl->GetHeap());
    const VersionStamp marked = in.RawStamp();
    // Here `master` is only the mark: at 0 no identity follows, and reading one would eat into the
    // data after the stamp.
    const bool hasIssuer = marked.master != 0;
    const HypervisorAddress issuer = hasIssuer ? in.Identity() : HypervisorAddress();
    if (!in || !marked.IsValid()) return in.GetResult();
    return impl->PinForeign(marked, hasIssuer ? &issuer : nullptr, *pin);
  });
}

ResultCode BinaryWriter::WriteKeys(const std::vector<Key>& keys, const Store& store) {
  StoreImpl* impl = store.GetImpl();
  return impl ? append(*this, StoreWriter().PortableKeys(numbersOf(keys), impl->GetMasters())) : kFail;
}

ResultCode BinaryReader::ReadKeys(std::vector<Key>& keys, const Store& store) {
  if (StoreImpl* impl = store.GetImpl()) {
    StoreReader in(*this, impl->GetMasters(), impl->GetHeap());
    appendKeys(keys, in.PortableKeys(kKeySpacePatience));
    if (in) return kOk;
  }
  // Keys are appended before the reader is tested, so a failed read may leave some. Clearing also
  // removes those that the caller passed in.
  keys.clear();
  return kFail;
}

}  // namespace QZ
