/*
 * Appends stamps, keys, values and tables to one growing buffer, through calls that return the
 * writer so that they chain. Counts and sizes go in ahead of what they measure, so the order of
 * the calls is the format. `Check` notes a failed write without stopping the chain, and `Finish`
 * then yields nothing, so callers test once, at the end.
 */
#include "store/store_writer.h"

#include "system/shared_memory_block.h"

namespace QZ {

StoreWriter& StoreWriter::Align(std::size_t alignment) {
  // At size 13 with alignment 8 this adds (8 - 5) % 8 = 3 zeros; at 16 the outer remainder turns 8
  // into 0. `alignment` must not be zero.
  return Zeros((alignment - out_.GetSize() % alignment) % alignment);
}

StoreWriter& StoreWriter::Zeros(std::size_t count) {
  for (; count > 0; --count) Check(out_.WriteUint8(0));
  return *this;
}

StoreWriter& StoreWriter::Bytes(const Binary& bytes) {
  return Check(out_.WriteBuffer(bytes, BinaryCopyMode::kAutomatic));
}

StoreWriter& StoreWriter::PortableStamp(const VersionStamp& stamp, const MasterTable& masters) {
  return MarkedStamp(stamp, masters).MasterOf(stamp, masters);
}

StoreWriter& StoreWriter::PortableHeaderStamp(const VersionStamp& stamp, const MasterTable& masters) {
  return Align(8).MarkedStamp(stamp, masters).Align(8).MasterOf(stamp, masters);
}

StoreWriter& StoreWriter::MarkedStamp(const VersionStamp& stamp, const MasterTable& masters) {
  // The mark replaces the position, which means nothing in another table: master 3 of 5 goes out
  // as 1. A reader takes 1 to mean that an identity follows, so this test must agree with
  // `MasterOf`.
  return RawStamp({stamp.counter, stamp.master < masters.MasterCount() ? 1U : 0U, stamp.inclusive});
}

StoreWriter& StoreWriter::MasterOf(const VersionStamp& stamp, const MasterTable& masters) {
  const std::optional<HypervisorAddress> identity = masters.GetMaster(stamp.master);
  return identity ? Identity(*identity) : *this;
}

StoreWriter& StoreWriter::Value(const StoreValue& value, ValueForm form) {
  if (form == ValueForm::kByReference) return Check(SharedMemoryBlock::Write(out_, value.GetBlock()));
  // An empty value has size 0, so it stays distinct from a tombstone.
  if (!value.HasValue()) return Put(kNoValue);
  const Binary bytes = value.AsBinary();
  return Put<std::uint64_t>(bytes.GetSize()).Bytes(bytes);
}

StoreWriter& StoreWriter::Values(const StoreValues& values, ValueForm form) {
  Put<std::uint64_t>(values.size());
  for (const auto& [key, value] : values) Put(key).Value(value, form);
  return *this;
}

StoreWriter& StoreWriter::KeysOf(const StoreValues& values) {
  Put<std::uint64_t>(values.size());
  for (const auto& [key, value] : values) Put(key);
  return *this;
}

StoreWriter& StoreWriter::Keys(const StoreKeys& keys) {
  // The count lands first, since C++17 evaluates the object of a call before its arguments.
  return Put<std::uint64_t>(keys.size()).Check(out_.WriteArrayUint64(keys.data(), keys.size()));
}

StoreWriter& StoreWriter::PortableKeys(const StoreKeys& keys, const MasterTable& masters) {
  return Identity(masters.GetMaster(0).value_or(HypervisorAddress())).Keys(keys);
}

StoreWriter& StoreWriter::Masters(const MasterTable& masters) {
  const MasterEntries entries = masters.GetEntries();
  Put(static_cast<std::uint32_t>(entries.size()));
  for (const MasterEntry& entry : entries) Put(entry.position).Identity(entry.identity);
  return *this;
}

StoreWriter& StoreWriter::KeySpaceMap(const MasterTable& masters) {
  const KeySpaces spaces = masters.GetKeySpaces();
  Put(static_cast<std::uint32_t>(spaces.size()));
  for (const auto& [remote, local] : spaces) Identity(remote.first).Put(remote.second).Put(local);
  return *this;
}

std::optional<Binary> StoreWriter::Finish() {
  if (!complete_) return std::nullopt;
  return out_.CreateBinary();
}

}  // namespace QZ
