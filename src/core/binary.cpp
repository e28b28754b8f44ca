#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <qz/core/binary.h>

#include "core/message_memory.h"

namespace QZ {
namespace {

using Chain = std::vector<Binary>;

void deleteChain(const void* chain) { delete static_cast<const Chain*>(chain); }

void* allocateOrThrow(std::size_t size) {
  void* memory = std::malloc(size);
  if (!memory) throw std::bad_alloc();
  return memory;
}

BinaryImpl* makeRecord(const void* buffer, BinaryDeleter deleter) {
  return new (allocateOrThrow(sizeof(BinaryImpl))) BinaryImpl{{1}, deleter, buffer};
}

/// The contiguous, non-empty pieces of `elements`, in order.
Chain leavesOf(Chain elements) {
  if (std::all_of(elements.begin(), elements.end(), [](const Binary& e) { return e.GetData(); })) {
    return elements;
  }
  Chain leaves;
  for (const Binary& element : elements) {
    const auto pieces = element.GetPieces();
    leaves.insert(leaves.end(), pieces.begin(), pieces.end());
  }
  return leaves;
}

Binary extractFromChain(std::span<const Binary> pieces, std::size_t offset, std::size_t length) {
  Chain range;
  for (auto piece = pieces.begin(); length != 0; ++piece) {
    if (offset >= piece->GetSize()) {
      offset -= piece->GetSize();
      continue;
    }
    range.push_back(piece->Extract(std::exchange(offset, 0), length));
    length -= range.back().GetSize();
  }
  return Binary(std::move(range));
}

/// Hands out the bytes of a Binary in runs, whatever its form.
class RunCursor {
 public:
  explicit RunCursor(const Binary& binary) : pieces_(binary.GetPieces()) {}

  /// The rest of the current piece; empty at the end.
  StringView Run() const { return pieces_.empty() ? StringView() : pieces_.front().View().Sub(offset_); }
  void Skip(std::size_t size) {
    offset_ += size;
    if (offset_ < pieces_.front().GetSize()) return;
    pieces_ = pieces_.subspan(1);
    offset_ = 0;
  }

 private:
  std::span<const Binary> pieces_;
  std::size_t offset_ = 0;
};

}  // namespace

void deallocateArrayChar(const void* buffer) { std::free(const_cast<void*>(buffer)); }

void noDeallocate(const void*) {}

Binary::Binary(const void* data, std::size_t size, BinaryDeleter deleter)
    : Binary(data, size, deleter, data) {}

Binary::Binary(const void* data, std::size_t size, BinaryDeleter deleter, const void* owner) {
  if (!data || size == 0) return;
  state_ = {.data = static_cast<const char*>(data),
            .size = size,
            .impl = makeRecord(owner ? owner : data, deleter)};
}

Binary::Binary(std::vector<Binary> pieces) {
  Chain leaves = leavesOf(std::move(pieces));
  if (leaves.size() == 1) *this = std::move(leaves.front());
  if (leaves.size() < 2) return;

  for (const Binary& leaf : leaves) state_.size += leaf.GetSize();
  auto chain = std::make_unique<Chain>(std::move(leaves));
  state_.impl = makeRecord(nullptr, deleteChain);
  state_.impl->buffer = chain.release();
}

Binary Binary::TryAllocate(std::size_t size) noexcept {
  Binary binary;
  if (size == 0 || size > PTRDIFF_MAX - sizeof(BinaryImpl)) return binary;
  if (const MessageMemory memory = allocateMessageMemory(sizeof(BinaryImpl) + size); memory.block) {
    binary.state_ = {.data = static_cast<char*>(memory.block) + sizeof(BinaryImpl),
                     .size = size,
                     .impl = new (memory.block) BinaryImpl{{1}, memory.release, nullptr}};
  }
  return binary;
}

Binary Binary::Allocate(std::size_t size) {
  Binary binary = TryAllocate(size);
  if (binary.GetSize() != size) throw std::bad_alloc();
  return binary;
}

Binary Binary::Copy(const void* data, std::size_t size) {
  Binary copy = Allocate(data ? size : 0);
  if (!copy.Empty()) std::memcpy(copy.GetWritableData(), data, size);
  return copy;
}

void Binary::Release(BinaryImpl* impl) noexcept {
  // Most buffers have a single owner, who can spare the locked instruction.
  const bool last = impl->references.load(std::memory_order_acquire) == 1 ||
                    impl->references.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (!last) return;
  // Bytes that follow their record go with it.
  if (!impl->buffer && impl->deleter) return impl->deleter(impl);
  if (impl->deleter) impl->deleter(impl->buffer);
  std::free(impl);
}

std::string Binary::ToString() const {
  if (!IsSliced()) return View().ToString();
  std::string text(GetSize(), '\0');
  CopyTo(text.data());
  return text;
}

Binary Binary::Extract(std::size_t offset, std::size_t length) const {
  offset = std::min(offset, GetSize());
  length = std::min(length, GetSize() - offset);
  if (IsSliced()) return extractFromChain(GetPieces(), offset, length);

  Binary range = *this;
  range.state_.data += offset;
  range.Truncate(length);
  return range;
}

void Binary::Truncate(std::size_t size) {
  if (size >= GetSize()) return;
  if (IsSliced()) {
    *this = extractFromChain(GetPieces(), 0, size);
    return;
  }
  state_.size = size;
  if (size != 0) return;
  state_.data = nullptr;
  Release(std::exchange(state_.impl, nullptr));
}

std::span<const Binary> Binary::GetPieces() const noexcept {
  if (IsSliced()) return *static_cast<const Chain*>(state_.impl->buffer);
  return {this, Empty() ? 0u : 1u};
}

BinarySliceIterator Binary::begin() const { return BinarySliceIterator(GetPieces().data()); }

BinarySliceIterator Binary::end() const { return BinarySliceIterator(GetPieces().data() + GetPieceCount()); }

void Binary::CopyTo(void* destination) const noexcept {
  auto* out = static_cast<char*>(destination);
  for (const Binary& piece : GetPieces()) out = std::copy_n(piece.state_.data, piece.GetSize(), out);
}

char* Binary::Flatten() const {
  if (Empty()) return nullptr;
  auto* buffer = static_cast<char*>(allocateOrThrow(GetSize()));
  CopyTo(buffer);
  return buffer;
}

void Binary::SetText(bool text) {
  if (text && IsSliced()) *this = BinarySlice(*this);
  state_.text = text;
}

bool Binary::HasLibraryDeleter() const noexcept {
  return state_.data && (!state_.impl->buffer || state_.impl->deleter == deallocateArrayChar);
}

bool Binary::IsSameBinary(const Binary& other) const noexcept {
  if (!IsSliced() || !other.IsSliced()) {
    return state_.impl == other.state_.impl && state_.data == other.state_.data &&
           GetSize() == other.GetSize();
  }
  const auto ours = GetPieces();
  const auto theirs = other.GetPieces();
  return std::equal(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                    [](const Binary& a, const Binary& b) { return a.IsSameBinary(b); });
}

bool Binary::IsEqual(const void* data, std::size_t size) const noexcept {
  if (size != GetSize()) return false;
  StringView rest(static_cast<const char*>(data), size);
  for (const Binary& piece : GetPieces()) {
    if (!rest.StartsWith(piece.View())) return false;
    rest.RemovePrefix(piece.GetSize());
  }
  return true;
}

int Binary::MemCmp(const Binary& a, const Binary& b) noexcept {
  RunCursor left(a);
  RunCursor right(b);
  while (const std::size_t size = std::min(left.Run().size(), right.Run().size())) {
    if (left.Run().data() != right.Run().data()) {
      if (const int order = std::memcmp(left.Run().data(), right.Run().data(), size)) return order;
    }
    left.Skip(size);
    right.Skip(size);
  }
  return 0;
}

bool Binary::operator==(const Binary& other) const noexcept {
  return GetSize() == other.GetSize() && MemCmp(*this, other) == 0;
}

bool Binary::operator<(const Binary& other) const noexcept {
  if (!IsSliced() && !other.IsSliced()) return View() < other.View();
  const int order = MemCmp(*this, other);
  return order != 0 ? order < 0 : GetSize() < other.GetSize();
}

void BinarySlice::Join() {
  Binary block = Allocate(GetSize());
  CopyTo(block.GetWritableData());
  block.SetReceptionSize(GetReceptionSize());
  Binary::operator=(std::move(block));
}

}  // namespace QZ
