/*
 * Draws keys from a growing counter and maps names to them. A name is kept as a single or as a
 * numbered series, and one that neither map knows is read as a number. One mutex guards the
 * counter and both maps; `FindInSeries` counts on its caller to hold it.
 */
#include "store/key_names.h"

#include <algorithm>
#include <charconv>

namespace QZ {

std::optional<StoreKey> KeyNames::Create(std::uint64_t count, std::string_view name) {
  const std::lock_guard lock(mutex_);
  // Comparing with what is left, not adding first, keeps the sum from overflowing.
  if (count > std::min(kMaxCount, kSerialMask - counter_)) return std::nullopt;
  if (!name.empty() && count == 1) singles_[std::string(name)] = counter_ + 1;
  if (!name.empty() && count > 1) {
    std::vector<Series>& series = series_[std::string(name)];
    // A series no longer than the new one has lost all its names to it. After lengths 5 and 3, a
    // new 4 drops the 3 and leaves 5, 4.
    std::erase_if(series, [&](const Series& older) { return older.count <= count; });
    series.push_back({counter_ + 1, count});
  }
  return counter_ += count;
}

std::optional<StoreKey> KeyNames::Find(std::string_view name) const {
  // Keys only grow, so the largest of the candidates was named last.
  std::optional<StoreKey> key;
  const std::lock_guard lock(mutex_);
  if (const auto single = singles_.find(name); single != singles_.end()) key = single->second;
  // Digits may belong to the stem: "a12" is tried as "a" with 12 and as "a1" with 2.
  for (std::size_t split = name.find_last_not_of("0123456789") + 1; split < name.size(); ++split) {
    key = std::max(key, FindInSeries(name.substr(0, split), name.substr(split)));
  }
  if (key) return key;

  int number = 0;
  if (std::from_chars(name.begin(), name.end(), number).ec != std::errc()) return std::nullopt;
  return numberOf(number);
}

std::optional<StoreKey> KeyNames::FindInSeries(std::string_view stem, std::string_view digits) const {
  const auto found = series_.find(stem);
  if (found == series_.end() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::uint64_t index = 0;
  if (std::from_chars(digits.begin(), digits.end(), index).ec != std::errc()) return std::nullopt;
  // The newest series comes first and is the shortest: with lengths 5 and 4, index 2 is found in
  // the 4, index 4 only in the 5.
  for (auto series = found->second.rbegin(); series != found->second.rend(); ++series) {
    if (index < series->count) return series->first + index;
  }
  return std::nullopt;
}

}  // namespace QZ
