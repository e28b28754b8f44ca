#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace JSON {

/// A growing array of plain values whose first `kInlineCapacity` elements need no allocation.
template <class T, std::size_t kInlineCapacity>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVector() noexcept {}
  SmallVector(const SmallVector& other) { Append(other.data_, other.size_); }
  SmallVector& operator=(const SmallVector&) = delete;

  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  std::size_t size() const noexcept { return size_; }

  /// Adds `count` elements for the caller to fill, and returns the first.
  T* Extend(std::size_t count) {
    if (count > capacity_ - size_) [[unlikely]]
      Grow(count);
    size_ += count;
    return end() - count;
  }
  /// What is appended must not lie in this vector.
  void Append(const T& value) { *Extend(1) = value; }
  void Append(const T* values, std::size_t count) { std::copy_n(values, count, Extend(count)); }
  /// Drops the elements from `first` on.
  void EraseFrom(const T* first) noexcept { size_ = static_cast<std::size_t>(first - data_); }

 private:
  [[gnu::noinline]] void Grow(std::size_t count) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + count);
    auto larger = std::make_unique_for_overwrite<std::byte[]>(capacity * sizeof(T));
    data_ = static_cast<T*>(std::memcpy(larger.get(), data_, size_ * sizeof(T)));
    heap_ = std::move(larger);
    capacity_ = capacity;
  }

  alignas(T) std::byte inline_[kInlineCapacity * sizeof(T)];
  std::unique_ptr<std::byte[]> heap_;
  T* data_ = reinterpret_cast<T*>(inline_);
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineCapacity;
};

}  // namespace JSON
