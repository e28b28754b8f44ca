#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_key.h"

namespace QZ {

/// Hands out a store's keys and remembers their names. Thread-safe.
class KeyNames {
 public:
  /// The most that one call creates: their list alone takes 1 GiB.
  static constexpr std::uint64_t kMaxCount = 1 << 27;

  /// Creates consecutive keys and returns the last. A single one is named `name`, and several are named by it
  /// and their index; an empty name names none. Nothing when there are too many.
  std::optional<StoreKey> Create(std::uint64_t count, std::string_view name);
  /// The latest key given that name or else, for a decimal number, that `int` key.
  std::optional<StoreKey> Find(std::string_view name) const;

 private:
  struct Series {
    StoreKey first;
    std::uint64_t count;
  };

  std::optional<StoreKey> FindInSeries(std::string_view stem, std::string_view digits) const;

  mutable std::mutex mutex_;
  StoreKey counter_ = kKeyCounterStart;
  std::map<std::string, StoreKey, std::less<>> singles_;
  /// Oldest first; each is shorter than the one before, whose first names it took over.
  std::map<std::string, std::vector<Series>, std::less<>> series_;
};

}  // namespace QZ
