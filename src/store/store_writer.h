#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <qz/core/binary_writer.h>

#include "store/master_table.h"
#include "store/store_protocol.h"
#include "store/store_value.h"

namespace QZ {

/// Builds store messages and files. Running out of memory is remembered until `Finish`.
class StoreWriter {
 public:
  StoreWriter() = default;
  explicit StoreWriter(StoreOpcode opcode) { Put(opcode); }

  /// A number, flag or enumerator, in the width of its type.
  template <class T>
    requires std::is_arithmetic_v<T> || std::is_enum_v<T>
  StoreWriter& Put(T value) {
    return Check(out_.WriteBuffer(&value, sizeof value));
  }
  /// Zeros up to the next multiple of `alignment` bytes.
  StoreWriter& Align(std::size_t alignment);
  StoreWriter& Zeros(std::size_t count);
  StoreWriter& Bytes(const Binary& bytes);
  StoreWriter& String(StringView text) { return Check(out_.WriteString(text)); }
  StoreWriter& Identity(const HypervisorAddress& identity) { return Check(identity.Write(out_)); }

  /// Between a master and its clients, whose tables agree. In a header a stamp is aligned and padded.
  StoreWriter& RawStamp(const VersionStamp& stamp) { return Put(stamp.counter).Put(stamp.Word()); }
  StoreWriter& HeaderStamp(const VersionStamp& stamp) { return Align(8).RawStamp(stamp).Align(8); }
  /// Between stores that number masters differently: the stamp is marked, and its master's identity follows.
  StoreWriter& PortableStamp(const VersionStamp& stamp, const MasterTable& masters);
  StoreWriter& PortableHeaderStamp(const VersionStamp& stamp, const MasterTable& masters);
  /// The two halves of that form.
  StoreWriter& MarkedStamp(const VersionStamp& stamp, const MasterTable& masters);
  StoreWriter& MasterOf(const VersionStamp& stamp, const MasterTable& masters);

  /// Inline, a null record reads back as a tombstone.
  StoreWriter& Value(const StoreValue& value, ValueForm form = ValueForm::kInline);
  /// These begin with a 64-bit count.
  StoreWriter& Values(const StoreValues& values, ValueForm form = ValueForm::kInline);
  StoreWriter& KeysOf(const StoreValues& values);
  StoreWriter& Keys(const StoreKeys& keys);
  /// With the identity of the master that numbers them so.
  StoreWriter& PortableKeys(const StoreKeys& keys, const MasterTable& masters);

  StoreWriter& Masters(const MasterTable& masters);
  StoreWriter& KeySpaceMap(const MasterTable& masters);

  /// Hands the bytes over; nothing when some did not fit.
  std::optional<Binary> Finish();

 private:
  /// Enough for most messages to take a single allocation.
  static constexpr std::size_t kInitialCapacity = 160;

  StoreWriter& Check(ResultCode result) {
    if (failed(result)) complete_ = false;
    return *this;
  }

  BinaryWriter out_{kInitialCapacity};
  bool complete_ = true;
};

/// In place of a size: a tombstone, or no record.
inline constexpr std::uint64_t kNoValue = UINT64_MAX;

}  // namespace QZ
