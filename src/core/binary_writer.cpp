#include <algorithm>
#include <bit>
#include <new>

#include <qz/core/binary_writer.h>

namespace QZ {
namespace {

static_assert(std::endian::native == std::endian::little, "fields are stored as they stand in memory");

/// Spares a writer without an initial capacity a chain of tiny pieces.
constexpr std::size_t kMinimumGrowth = 256;
constexpr std::size_t kShareThreshold = 0x100000;

/// `bytes`, with a copy in place of each piece whose memory its owner might take back.
Binary withOwnedPieces(const Binary& bytes) {
  std::vector<Binary> pieces;
  for (const Binary& piece : bytes.GetPieces()) {
    pieces.push_back(piece.HasLibraryDeleter() ? piece : Binary::Copy(piece.View()));
  }
  return Binary(std::move(pieces));
}

template <class Text>
ResultCode writeEach(BinaryWriter& writer, const std::vector<Text>& texts) {
  for (const Text& text : texts) {
    if (const ResultCode result = writer.WriteString(text); failed(result)) return result;
  }
  return kOk;
}

}  // namespace

BinaryWriter::BinaryWriter(BinaryWriter&& other) noexcept { *this = std::move(other); }

BinaryWriter& BinaryWriter::operator=(BinaryWriter&& other) noexcept {
  pieces_ = std::exchange(other.pieces_, {});
  buffer_ = std::move(other.buffer_);
  start_ = std::exchange(other.start_, 0);
  used_ = std::exchange(other.used_, 0);
  return *this;
}

ResultCode BinaryWriter::WriteString(StringView text) {
  if (text.size() > UINT32_MAX) return kInvalidArgument;
  if (!MakeRoom(sizeof(std::uint32_t) + text.size())) return kOutOfMemory;
  WriteUint32(static_cast<std::uint32_t>(text.size()));
  WriteBuffer(text);
  return kOk;
}

ResultCode BinaryWriter::WriteStrings(const std::vector<std::string>& texts) {
  return writeEach(*this, texts);
}

ResultCode BinaryWriter::WriteStrings(const std::vector<ZRTUnicodeString>& texts) {
  return writeEach(*this, texts);
}

ResultCode BinaryWriter::WriteBuffer(const Binary& bytes, BinaryCopyMode mode) try {
  if (mode == BinaryCopyMode::kShare) return Share(bytes);
  if (mode == BinaryCopyMode::kAutomatic && bytes.GetSize() >= kShareThreshold) {
    return Share(withOwnedPieces(bytes));
  }
  if (bytes.Empty()) return kNothingDone;
  if (!MakeRoom(bytes.GetSize())) return kOutOfMemory;
  bytes.CopyTo(Advance(bytes.GetSize()));
  return kOk;
} catch (const std::bad_alloc&) {
  return kOutOfMemory;
}

ResultCode BinaryWriter::Write(const void* data, std::size_t count, std::size_t width) {
  if (!data || count == 0) return kNothingDone;
  if (count > SIZE_MAX / width || !MakeRoom(count * width)) return kOutOfMemory;
  std::memcpy(Advance(count * width), data, count * width);
  return kOk;
}

ResultCode BinaryWriter::Share(Binary bytes) {
  ClosePiece();
  pieces_.push_back(std::move(bytes));
  return kOk;
}

void BinaryWriter::ReserveSlices(std::size_t count) {
  if (count >= 2) pieces_.reserve(count);
}

std::size_t BinaryWriter::GetSize() const noexcept {
  std::size_t size = used_ - start_;
  for (const Binary& piece : pieces_) size += piece.GetSize();
  return size;
}

bool BinaryWriter::Grow(std::size_t size) try {
  const std::size_t capacity = buffer_.GetSize();
  Binary next = Binary::TryAllocate(std::max({capacity + capacity / 2, size, kMinimumGrowth}));
  if (next.Empty()) return false;
  ClosePiece();
  buffer_ = std::move(next);
  start_ = used_ = 0;
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

void BinaryWriter::ClosePiece() {
  if (used_ != start_) pieces_.push_back(buffer_.Extract(start_, used_ - start_));
  start_ = used_;
}

Binary BinaryWriter::CreateBinary(bool contiguous) {
  BinaryWriter content = std::move(*this);
  if (content.pieces_.empty()) {
    content.buffer_.Truncate(content.used_);
    return std::move(content.buffer_);
  }
  content.ClosePiece();
  Binary joined(std::move(content.pieces_));
  joined.SetText(false);
  if (!contiguous) return joined;

  Binary block = Binary::Allocate(joined.GetSize());
  joined.CopyTo(block.GetWritableData());
  return block;
}

char* BinaryWriter::CreateBinary(std::size_t& size) {
  const Binary content = CreateBinary();
  size = content.GetSize();
  return content.Flatten();
}

Message BinaryWriter::CreateMessage() {
  Message message = CreateBinary(true);
  message.SetText();
  return message;
}

std::string BinaryWriter::CreateStdString() { return CreateBinary().ToString(); }

ZRTUnicodeString BinaryWriter::CreateString() { return CreateMessage().AsString(); }

Binary BinaryWriter::FromString(StringView text) {
  BinaryWriter writer(sizeof(std::uint32_t) + text.size());
  writer.WriteString(text);
  return writer.CreateBinary(true);
}

}  // namespace QZ
