#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <qz/core/binary_reader.h>

#include "store/master_table.h"
#include "store/store_protocol.h"
#include "store/store_value.h"

namespace QZ {

/// Reads what a `StoreWriter` wrote, from a source that is not trusted. The first failure is remembered, and
/// later reads give empty values: read all the fields, and test the reader before using any.
class StoreReader {
 public:
  /// `masters` and `heap` are those of the store that reads.
  StoreReader(BinaryReader& in, const MasterTable& masters, const StoreHeap& heap)
      : in_(in), masters_(masters), heap_(heap) {}

  explicit operator bool() const { return succeeded(result_); }
  /// `kOk`, `kFail`, `kOutOfMemory`, or `kPending` for a stamp whose master is not known yet.
  ResultCode GetResult() const { return result_; }
  void Fail(ResultCode result = kFail) {
    if (*this) result_ = result;
  }
  std::size_t GetRemainingSize() const { return in_.GetRemainingSize(); }

  template <class T>
    requires((std::is_arithmetic_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, bool>)
  T Get() {
    T value{};
    if (const void* bytes = Take(sizeof value)) std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  bool Flag() { return Get<std::uint8_t>() != 0; }
  ValueForm Form() { return Flag() ? ValueForm::kByReference : ValueForm::kInline; }
  void Skip(std::size_t size) { Take(size); }
  void Align(std::size_t alignment) { Skip((alignment - in_.Tell() % alignment) % alignment); }
  /// A count of items that each take at least `itemSize` bytes; it fails when they cannot all be there.
  template <class T>
  T Count(std::size_t itemSize) {
    const T count = Get<T>();
    if (count > GetRemainingSize() / itemSize) Fail();
    return *this ? count : 0;
  }
  std::string String();
  HypervisorAddress Identity();
  /// An identity, which must be in the table, as its position.
  std::uint32_t KnownMaster();

  /// The counter of a valid version.
  std::uint64_t Counter();
  VersionStamp RawStamp();
  /// From a client, whose stamps can only name masters in our table.
  VersionStamp HeaderStamp();
  VersionStamp PortableStamp() { return ResolveMaster(RawStamp()); }
  VersionStamp PortableHeaderStamp();
  /// Reads the identity that follows a marked stamp.
  VersionStamp ResolveMaster(VersionStamp marked);

  /// By reference, the result may be null.
  StoreValue Value(ValueForm form = ValueForm::kInline);
  StoreValue Tombstone();
  StoreValues Values(ValueForm form = ValueForm::kInline);
  /// Steps over a value by reference without opening it.
  void SkipReference();
  StoreKeys Keys();
  /// In our numbering, waiting at most `patience` to learn the writer's.
  StoreKeys PortableKeys(std::chrono::milliseconds patience = {});
  StoreKey Translate(const HypervisorAddress& origin, StoreKey key, std::chrono::milliseconds patience = {});

  MasterEntries Masters();
  KeySpaces KeySpaceMap();

 private:
  const void* Take(std::size_t size);
  StoreValue Allocated(StoreValue value);
  StoreValue Reference();

  BinaryReader& in_;
  const MasterTable& masters_;
  const StoreHeap& heap_;
  ResultCode result_ = kOk;
};

}  // namespace QZ
