#pragma once

#include <compare>
#include <cstdint>

#include <qz/core/export.h>

namespace QZ {

/// Names a value of a store. `Store::CreateKeys` makes keys that no other client gets; an `int` serves as a
/// key that means the same everywhere. To pass created keys on, use `BinaryWriter::WriteKeys`.
class QZ_API Key {
 public:
  /// The same key as the `int` 0.
  constexpr Key() = default;

  friend constexpr auto operator<=>(const Key&, const Key&) = default;

 private:
  friend struct KeyAccess;

  constexpr explicit Key(std::uint64_t number) : number_(number) {}
  constexpr std::uint64_t Get() const { return number_; }

  std::uint64_t number_ = 0;
};

}  // namespace QZ
