#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>  // the lightest header that declares std::hash
#include <type_traits>
#include <utility>

#include <qz/core/export.h>

namespace QZ {

/// Base of the objects that `Ref` shares. The last `Ref` to go deletes the object, on whichever thread
/// that happens. Derive from it publicly and not virtually.
class QZ_API RefCounted {
 public:
  RefCounted() = default;
  /// A copy is a new object, to which nothing refers yet.
  RefCounted(const RefCounted&) noexcept {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }
  virtual ~RefCounted() = default;

 private:
  template <class T>
  friend class Ref;

  mutable std::atomic<std::uint32_t> references_{0};
};

/// A counted handle, one pointer wide, on a `T` derived from `RefCounted`.
///
/// Copying, moving, comparing and destroying work while `T` is incomplete, so a public class can hold a
/// `Ref<Impl>` without declaring any special member. Distinct handles on one object may be used from
/// different threads; one handle is not itself thread-safe.
template <class T>
class Ref {
 public:
  constexpr Ref() noexcept = default;
  constexpr Ref(std::nullptr_t) noexcept {}
  /// Adds a reference to `object`, which was made with `new`. `Ref(this)` is fine once a handle exists.
  explicit Ref(T* object) noexcept : object_(object) { Retain(); }
  Ref(const Ref& other) noexcept : object_(other.object_) { Retain(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <class U>
    requires(!std::is_same_v<U, T> && std::is_convertible_v<U*, T*>)
  Ref(Ref<U> other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ~Ref() { Release(object_); }

  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T* Get() const noexcept { return static_cast<T*>(const_cast<RefCounted*>(object_)); }
  T* operator->() const noexcept { return Get(); }
  T& operator*() const noexcept { return *Get(); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  void Reset() noexcept { Release(std::exchange(object_, nullptr)); }
  /// The number of handles on the object; only a value of 1 cannot be changed by another thread.
  std::uint32_t UseCount() const noexcept {
    return object_ ? object_->references_.load(std::memory_order_acquire) : 0;
  }

  /// Handles compare and hash by identity.
  friend bool operator==(const Ref&, const Ref&) = default;
  friend bool operator<(const Ref& a, const Ref& b) noexcept { return a.Address() < b.Address(); }

 private:
  template <class U>
  friend class Ref;
  friend struct std::hash<Ref>;

  std::uintptr_t Address() const noexcept { return reinterpret_cast<std::uintptr_t>(object_); }
  void Retain() const noexcept {
    if (object_) object_->references_.fetch_add(1, std::memory_order_relaxed);
  }
  static void Release(const RefCounted* object) noexcept {
    if (object && object->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
  }

  const RefCounted* object_ = nullptr;
};

template <class T, class... Arguments>
Ref<T> makeRef(Arguments&&... arguments) {
  return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}

}  // namespace QZ

template <class T>
struct std::hash<QZ::Ref<T>> {
  std::size_t operator()(const QZ::Ref<T>& ref) const noexcept { return ref.Address(); }
};
