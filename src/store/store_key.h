#pragma once

#include <cstdint>
#include <vector>

#include <qz/store/key.h>

namespace QZ {

/// A key as the store handles it. The top byte is its key space, which is the position of the master that
/// created it in the holder's table; the rest is its serial there.
using StoreKey = std::uint64_t;
using StoreKeys = std::vector<StoreKey>;

inline constexpr int kKeySpaceShift = 56;
inline constexpr std::uint32_t kMaxKeySpace = 0xFF;
inline constexpr StoreKey kSerialMask = (StoreKey{1} << kKeySpaceShift) - 1;
/// Created keys lie above this.
inline constexpr StoreKey kKeyCounterStart = StoreKey{1} << 32;

constexpr std::uint8_t keySpaceOf(StoreKey key) { return static_cast<std::uint8_t>(key >> kKeySpaceShift); }

/// True for the keys, all `int` keys among them, that every store numbers alike.
constexpr bool isFixedKey(StoreKey key) {
  return keySpaceOf(key) == kMaxKeySpace || (key & kSerialMask) < kKeyCounterStart;
}

struct KeyAccess {
  static constexpr Key ToKey(StoreKey number) { return Key(number); }
  static constexpr StoreKey ToNumber(const Key& key) { return key.Get(); }
};

constexpr StoreKey numberOf(const Key& key) { return KeyAccess::ToNumber(key); }
constexpr StoreKey numberOf(int key) { return static_cast<StoreKey>(std::int64_t{key}); }

inline StoreKeys numbersOf(const std::vector<Key>& keys) {
  StoreKeys numbers;
  numbers.reserve(keys.size());
  for (const Key& key : keys) numbers.push_back(numberOf(key));
  return numbers;
}

inline void appendKeys(std::vector<Key>& keys, const StoreKeys& numbers) {
  for (const StoreKey number : numbers) keys.push_back(KeyAccess::ToKey(number));
}

}  // namespace QZ
