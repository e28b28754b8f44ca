#include "store/store_reader.h"

#include "store/store_writer.h"
#include "system/shared_memory_block.h"

namespace QZ {
namespace {

constexpr std::size_t kMinIdentitySize = 8;
constexpr std::size_t kMinValueSize = 8;

}  // namespace

const void* StoreReader::Take(std::size_t size) {
  const void* bytes = nullptr;
  if (*this && size > 0 && failed(in_.ReadBuffer(size, bytes))) Fail();
  return bytes;
}

std::string StoreReader::String() {
  std::string text;
  if (*this && failed(in_.ReadString(text))) Fail();
  return text;
}

HypervisorAddress StoreReader::Identity() {
  HypervisorAddress identity;
  if (*this && failed(identity.Read(in_))) Fail();
  return identity;
}

std::uint32_t StoreReader::KnownMaster() {
  const std::optional<std::uint32_t> position = masters_.FindMaster(Identity());
  if (!position) Fail();
  return position.value_or(0);
}

std::uint64_t StoreReader::Counter() {
  const auto counter = Get<std::uint64_t>();
  if (counter > VersionStamp::kMaxCounter) Fail();
  return counter;
}

VersionStamp StoreReader::RawStamp() {
  const auto counter = Get<std::uint64_t>();
  const auto word = Get<std::uint32_t>();
  if (counter > VersionStamp::kMaxCounter && counter != VersionStamp::kInvalidCounter) Fail();
  // Even the invalid stamp may be marked, so its word is kept.
  return {counter, word & ~VersionStamp::kInclusiveBit, (word & VersionStamp::kInclusiveBit) != 0};
}

VersionStamp StoreReader::HeaderStamp() {
  Align(8);
  const VersionStamp stamp = RawStamp();
  Align(8);
  if (!stamp.IsLocal() && stamp.master >= masters_.MasterCount()) Fail();
  return stamp.IsValid() ? stamp : VersionStamp();
}

VersionStamp StoreReader::PortableHeaderStamp() {
  Align(8);
  const VersionStamp marked = RawStamp();
  Align(8);
  return ResolveMaster(marked);
}

VersionStamp StoreReader::ResolveMaster(VersionStamp marked) {
  if (marked.master != 0) {
    const std::optional<std::uint32_t> position = masters_.FindMaster(Identity());
    if (!position) Fail(kPending);
    marked.master = position.value_or(0);
  }
  return marked.IsValid() ? marked : VersionStamp();
}

StoreValue StoreReader::Value(ValueForm form) {
  if (form == ValueForm::kByReference) return Reference();
  const auto size = Get<std::uint64_t>();
  if (size == kNoValue) return Tombstone();
  Binary bytes;
  if (*this && size > 0 && failed(in_.ReadBinary(size, bytes))) Fail();
  return *this ? Allocated(StoreValue::Create(heap_, bytes)) : StoreValue();
}

StoreValue StoreReader::Tombstone() {
  return *this ? Allocated(StoreValue::CreateTombstone(heap_)) : StoreValue();
}

StoreValue StoreReader::Allocated(StoreValue value) {
  if (!value) Fail(kOutOfMemory);
  return value;
}

StoreValue StoreReader::Reference() {
  std::unique_ptr<SharedMemoryBlock> block;
  if (*this && failed(SharedMemoryBlock::Read(heap_, in_, block))) Fail();
  if (!block) return {};
  StoreValue value = StoreValue::Open(std::move(block));
  if (!value) Fail();
  return value;
}

void StoreReader::SkipReference() {
  if (Get<std::uint64_t>() != kNoValue) Skip(sizeof(SharedMemoryHeap::Location));
}

StoreValues StoreReader::Values(ValueForm form) {
  StoreValues values;
  for (auto count = Count<std::uint64_t>(sizeof(StoreKey) + kMinValueSize); count > 0 && *this; --count) {
    const auto key = Get<StoreKey>();
    values.insert_or_assign(values.end(), key, Value(form));
  }
  return values;
}

StoreKeys StoreReader::Keys() {
  StoreKeys keys(Count<std::uint64_t>(sizeof(StoreKey)));
  for (StoreKey& key : keys) key = Get<StoreKey>();
  return keys;
}

StoreKeys StoreReader::PortableKeys(std::chrono::milliseconds patience) {
  const HypervisorAddress origin = Identity();
  StoreKeys keys = Keys();
  for (StoreKey& key : keys) key = Translate(origin, key, patience);
  return keys;
}

StoreKey StoreReader::Translate(const HypervisorAddress& origin, StoreKey key,
                                std::chrono::milliseconds patience) {
  // Standalone stores have no identity, and all number their keys alike.
  if (!*this || (origin == HypervisorAddress() && masters_.MasterCount() == 0)) return key;
  const std::optional<StoreKey> translated = masters_.Translate(origin, key, patience);
  if (!translated) Fail();
  return translated.value_or(key);
}

MasterEntries StoreReader::Masters() {
  MasterEntries entries(Count<std::uint32_t>(sizeof(std::uint32_t) + kMinIdentitySize));
  for (MasterEntry& entry : entries) {
    entry = {Get<std::uint32_t>(), Identity()};
    if (entry.position >= entries.size()) Fail();
  }
  return entries;
}

KeySpaces StoreReader::KeySpaceMap() {
  KeySpaces spaces;
  for (auto count = Count<std::uint32_t>(kMinIdentitySize + 2); count > 0 && *this; --count) {
    KeySpaces::key_type remote{Identity(), Get<std::uint8_t>()};
    spaces.try_emplace(std::move(remote), Get<std::uint8_t>());
  }
  return spaces;
}

}  // namespace QZ
