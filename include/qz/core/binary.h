#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

class BinarySliceIterator;

/// Releases the memory behind a `Binary` when its last copy goes.
using BinaryDeleter = void (*)(const void*);

/// Releases a buffer from `malloc`, as are all the raw buffers that the library hands out.
QZ_API void deallocateArrayChar(const void* buffer);
/// The deleter for memory that the caller goes on owning.
QZ_API void noDeallocate(const void* buffer);

/// The record that the copies and sub-ranges of a `Binary` share. Only `Binary` touches it.
struct BinaryImpl {
  std::atomic<std::uint32_t> references;
  BinaryDeleter deleter;
  /// What `deleter` is called on. Null when the bytes follow this record in its own allocation.
  const void* buffer;
};

/// Immutable, shared bytes: one contiguous block, or a chain of at least two non-empty blocks.
///
/// Copies and sub-ranges never copy bytes, and keep the text mark and the reception size. Copies may live and
/// die on different threads; one handle is not itself thread-safe. A moved-from Binary is empty.
class QZ_API Binary {
 public:
  constexpr Binary() noexcept = default;
  /// Takes over `data`, on which `deleter` (if any) runs once, on the thread that drops the last copy.
  /// With a null pointer or a size of 0 the result is empty and the caller keeps the memory.
  Binary(const void* data, std::size_t size, BinaryDeleter deleter);
  /// The same for bytes that live as long as `owner`, which is what `deleter` is called on; on `data`
  /// when `owner` is null.
  Binary(const void* data, std::size_t size, BinaryDeleter deleter, const void* owner);
  /// Joins `pieces` without copying bytes. Empty ones are dropped; a single one is the result as it is.
  explicit Binary(std::vector<Binary> pieces);

  /// A copy of the bytes, in a single allocation.
  static Binary Copy(const void* data, std::size_t size);
  static Binary Copy(StringView bytes) { return Copy(bytes.data(), bytes.size()); }
  /// `size` uninitialised bytes in a single allocation, to be filled through `GetWritableData`.
  /// `Allocate` throws `std::bad_alloc` where `TryAllocate` gives the empty Binary.
  static Binary Allocate(std::size_t size);
  static Binary TryAllocate(std::size_t size) noexcept;

  Binary(const Binary& other) noexcept : state_(other.state_) {
    if (state_.impl) state_.impl->references.fetch_add(1, std::memory_order_relaxed);
  }
  Binary(Binary&& other) noexcept : state_(std::exchange(other.state_, {})) {}
  Binary& operator=(const Binary& other) noexcept { return *this = Binary(other); }
  Binary& operator=(Binary&& other) noexcept {
    BinaryImpl* previous = std::exchange(state_, std::exchange(other.state_, {})).impl;
    if (previous) Release(previous);
    return *this;
  }
  ~Binary() {
    if (state_.impl) Release(state_.impl);
  }

  /// The first byte; null for a chain.
  const void* GetData() const noexcept { return state_.data; }
  std::size_t GetSize() const noexcept { return state_.size; }
  bool Empty() const noexcept { return state_.size == 0; }
  /// True for a chain.
  bool IsSliced() const noexcept { return !state_.data && state_.size != 0; }
  /// The bytes of a contiguous Binary; empty for a chain, which must become a `BinarySlice` first.
  StringView View() const noexcept { return {state_.data, state_.size}; }
  /// A copy of the bytes of either form.
  std::string ToString() const;
  /// For whoever allocated the Binary, to fill the ranges that it has not handed out yet.
  char* GetWritableData() noexcept { return const_cast<char*>(state_.data); }
  /// True when no other Binary shares the storage, so that whoever allocated it may write it again.
  bool IsUnique() const noexcept {
    return state_.impl && state_.impl->references.load(std::memory_order_acquire) == 1;
  }

  /// A sub-range, cut to the size, that shares the bytes. A range within one piece is contiguous.
  Binary Extract(std::size_t offset, std::size_t length) const;
  /// The same for a range given by a pointer into a contiguous Binary; empty for a chain.
  template <class Byte>
  Binary Extract(const Byte* first, std::size_t length) const {
    if (!state_.data) return {};
    const auto* byte = static_cast<const char*>(static_cast<const void*>(first));
    return Extract(static_cast<std::size_t>(byte - state_.data), length);
  }
  /// Cuts this handle to its first `size` bytes.
  void Truncate(std::size_t size);

  /// The contiguous pieces in order: none when empty, the Binary itself when contiguous.
  std::span<const Binary> GetPieces() const noexcept;
  std::size_t GetPieceCount() const noexcept { return GetPieces().size(); }
  BinarySliceIterator begin() const;
  BinarySliceIterator end() const;
  /// Copies all the bytes to `destination`, which has room for `GetSize()` of them.
  void CopyTo(void* destination) const noexcept;
  /// All the bytes in a new buffer, to be released with `deallocateArrayChar`; null when empty.
  [[nodiscard]] char* Flatten() const;

  /// False for text. The mark belongs to the handle, so ranges of one buffer may differ in it.
  bool IsBinary() const noexcept { return !state_.text; }
  /// Marks this handle as text or as binary. Text is always contiguous: a chain is flattened first.
  void SetText(bool text = true);
  /// What the engine counted when it received these bytes, for monitoring; 0 otherwise.
  std::uint64_t GetReceptionSize() const noexcept { return state_.receptionSize; }
  void SetReceptionSize(std::uint64_t size) noexcept { state_.receptionSize = size & (UINT64_MAX >> 1); }
  /// True for a contiguous Binary whose memory the library itself releases, so that it is safe to keep.
  bool HasLibraryDeleter() const noexcept;

  /// True when both are the same stored bytes, not merely equal ones.
  bool IsSameBinary(const Binary& other) const noexcept;
  bool IsEqual(const void* data, std::size_t size) const noexcept;
  /// Bytewise and unsigned, whatever the forms; a proper prefix sorts first.
  bool operator==(const Binary& other) const noexcept;
  bool operator<(const Binary& other) const noexcept;

  /// RFC 4648 Base64 with padding.
  std::string ToBase64() const;
  static std::string ToBase64(const void* data, std::size_t size);
  /// Lenient: the URL-safe alphabet is accepted and unknown characters count as 0. A length that is not a
  /// multiple of four gives the empty Binary.
  static Binary FromBase64(StringView text);
  static Binary FromBase64(const char* text, std::size_t size) { return FromBase64(StringView(text, size)); }

 private:
  struct State {
    const char* data = nullptr;
    std::size_t size = 0;
    BinaryImpl* impl = nullptr;
    std::uint64_t receptionSize : 63 = 0;
    std::uint64_t text : 1 = 0;
  };

  static void Release(BinaryImpl* impl) noexcept;
  /// Compares the bytes that both have, as `memcmp` does.
  static int MemCmp(const Binary& a, const Binary& b) noexcept;

  State state_;
};

/// A `Binary` that is known to be contiguous. Made from a chain, it holds a flattened copy.
class QZ_API BinarySlice : public Binary {
 public:
  BinarySlice() noexcept = default;
  BinarySlice(const void* data, std::size_t size, BinaryDeleter deleter) : Binary(data, size, deleter) {}
  BinarySlice(Binary binary) : Binary(std::move(binary)) {
    if (IsSliced()) Join();
  }

  BinarySlice Extract(std::size_t offset, std::size_t length) const {
    return Binary::Extract(offset, length);
  }
  template <class Byte>
  BinarySlice Extract(const Byte* first, std::size_t length) const {
    return Binary::Extract(first, length);
  }

  static BinarySlice FromBase64(StringView text) { return Binary::FromBase64(text); }
  static BinarySlice FromBase64(const char* text, std::size_t size) { return Binary::FromBase64(text, size); }

 private:
  void Join();
};

/// Walks the pieces of a `Binary`, which must outlive it. `Binary::GetPieces` does so without counting
/// references.
class BinarySliceIterator {
 public:
  using difference_type = std::ptrdiff_t;
  using value_type = BinarySlice;

  BinarySliceIterator() = default;

  const BinarySlice& operator*() const { return current_ = *piece_; }
  const BinarySlice* operator->() const { return &**this; }
  BinarySliceIterator& operator+=(difference_type count) noexcept {
    piece_ += count;
    return *this;
  }
  BinarySliceIterator& operator++() noexcept { return *this += 1; }
  BinarySliceIterator& operator--() noexcept { return *this += -1; }
  difference_type operator-(const BinarySliceIterator& other) const noexcept { return piece_ - other.piece_; }
  bool operator==(const BinarySliceIterator& other) const noexcept { return piece_ == other.piece_; }

 private:
  friend class Binary;
  explicit BinarySliceIterator(const Binary* piece) noexcept : piece_(piece) {}

  const Binary* piece_ = nullptr;
  mutable BinarySlice current_;
};

}  // namespace QZ
