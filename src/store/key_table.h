#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "store/store_key.h"

namespace QZ {

/// A hash table from keys to values that keeps the values in its own array, so that a lookup costs one
/// memory access where a node-based map costs three. Open addressing with linear probing; an erased entry
/// leaves a mark until the next growth.
///
/// Any insertion may move the values; erasing moves none. Not thread-safe.
template <class Value>
class KeyTable {
  enum class State : std::uint8_t { kFree, kUsed, kErased };

  struct Slot {
    std::pair<StoreKey, Value> entry{};
    State state = State::kFree;
  };

  template <class Table, class Entry>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<StoreKey, Value>;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Iterator() = default;
    Iterator(Table* table, std::size_t position) : table_(table), position_(position) { Skip(); }

    reference operator*() const { return table_->slots_[position_].entry; }
    pointer operator->() const { return &table_->slots_[position_].entry; }
    Iterator& operator++() {
      ++position_;
      Skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return position_ == other.position_; }
    std::size_t Position() const { return position_; }

   private:
    void Skip() {
      while (position_ < table_->slots_.size() && table_->slots_[position_].state != State::kUsed)
        ++position_;
    }

    Table* table_ = nullptr;
    std::size_t position_ = 0;
  };

 public:
  using iterator = Iterator<KeyTable, std::pair<StoreKey, Value>>;
  using const_iterator = Iterator<const KeyTable, const std::pair<StoreKey, Value>>;

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, slots_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, slots_.size()}; }

  bool empty() const { return used_ == 0; }
  std::size_t size() const { return used_; }

  iterator find(StoreKey key) { return {this, Locate(key)}; }
  const_iterator find(StoreKey key) const { return {this, Locate(key)}; }
  bool contains(StoreKey key) const { return Locate(key) != slots_.size(); }

  /// The key's value, default-constructed if it had none.
  Value& operator[](StoreKey key) {
    if (const std::size_t found = Locate(key); found != slots_.size()) return slots_[found].entry.second;
    if ((used_ + erased_ + 1) * 5 > slots_.size() * 4) Grow();
    std::size_t position = Home(key);
    while (slots_[position].state == State::kUsed) position = (position + 1) & Mask();
    Slot& slot = slots_[position];
    if (slot.state == State::kErased) --erased_;
    slot.entry.first = key;
    slot.state = State::kUsed;
    ++used_;
    return slot.entry.second;
  }

  /// The entry after the erased one.
  iterator erase(iterator entry) {
    Slot& slot = slots_[entry.Position()];
    slot.entry.second = Value();
    slot.state = State::kErased;
    --used_;
    ++erased_;
    return ++entry;
  }

 private:
  std::size_t Mask() const { return slots_.size() - 1; }
  /// Multiplicative hashing spreads the consecutive keys that callers favour.
  std::size_t Home(StoreKey key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  /// The key's slot, or the end.
  std::size_t Locate(StoreKey key) const {
    if (used_ == 0) return slots_.size();
    for (std::size_t position = Home(key);; position = (position + 1) & Mask()) {
      const Slot& slot = slots_[position];
      if (slot.state == State::kFree) return slots_.size();
      if (slot.state == State::kUsed && slot.entry.first == key) return position;
    }
  }

  /// Room for twice the entries in use, without the erased marks.
  void Grow() {
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, (used_ + 1) * 2));
    std::vector<Slot> previous = std::exchange(slots_, std::vector<Slot>(capacity));
    shift_ = 64 - std::countr_zero(capacity);
    erased_ = 0;
    for (Slot& slot : previous) {
      if (slot.state != State::kUsed) continue;
      std::size_t position = Home(slot.entry.first);
      while (slots_[position].state == State::kUsed) position = (position + 1) & Mask();
      slots_[position] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t erased_ = 0;
  int shift_ = 64;
};

}  // namespace QZ
