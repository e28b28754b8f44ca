#include <cstdlib>

#include <qz/core/binary_reader.h>

namespace QZ {
namespace {

template <class Text>
ResultCode readText(BinaryReader& reader, Text& text) {
  StringView view;
  const ResultCode result = reader.ReadStringView(view);
  if (succeeded(result)) text = Text(view);
  return result;
}

template <class Text>
ResultCode readTexts(BinaryReader& reader, std::size_t count, std::vector<Text>& texts) {
  for (; count != 0; --count) {
    if (failed(readText(reader, texts.emplace_back()))) {
      texts.clear();
      return kFail;
    }
  }
  return kOk;
}

}  // namespace

ResultCode BinaryReader::ReadBool(bool& value) {
  std::uint8_t byte = 0;
  const ResultCode result = ReadUint8(byte);
  value = byte != 0;
  return result;
}

ResultCode BinaryReader::ReadArrayBool(std::size_t count, const bool*& values) {
  void* copy = nullptr;
  const ResultCode result = CopyElements(count, 1, copy);
  // A bool that holds anything but 0 or 1 is undefined behaviour.
  if (auto* bytes = static_cast<unsigned char*>(copy)) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = bytes[i] != 0;
  }
  values = static_cast<const bool*>(copy);
  return result;
}

ResultCode BinaryReader::CopyElements(std::size_t count, std::size_t width, void*& copy) {
  if (count == 0) return kOk;
  if (count > GetRemainingSize() / width) return kFail;
  const std::size_t size = count * width;
  copy = std::malloc(size);
  if (!copy) return kFail;
  std::memcpy(copy, source_.View().data() + position_, size);
  position_ += size;
  return kOk;
}

ResultCode BinaryReader::ReadBuffer(std::size_t size, const void*& data) {
  data = ReadBuffer(size);
  return data ? kOk : kFail;
}

ResultCode BinaryReader::ReadBuffer(std::size_t size, const char*& data) {
  data = ReadBuffer(size);
  return data ? kOk : kFail;
}

ResultCode BinaryReader::ReadBinary(std::size_t size, Binary& bytes) {
  const char* first = ReadBuffer(size);
  bytes = first ? source_.Extract(first, size) : BinarySlice();
  return first ? kOk : kFail;
}

ResultCode BinaryReader::ReadStringView(StringView& text) {
  std::uint32_t length = 0;
  if (failed(ReadUint32(length)) || length > GetRemainingSize()) return kFail;
  text = StringView(ReadBuffer(length), length);
  return kOk;
}

ResultCode BinaryReader::ReadString(std::string& text) { return readText(*this, text); }

ResultCode BinaryReader::ReadString(ZRTUnicodeString& text) { return readText(*this, text); }

ResultCode BinaryReader::ReadStrings(std::size_t count, std::vector<std::string>& texts) {
  return readTexts(*this, count, texts);
}

ResultCode BinaryReader::ReadStrings(std::size_t count, std::vector<ZRTUnicodeString>& texts) {
  return readTexts(*this, count, texts);
}

ResultCode BinaryReader::Seek(std::size_t position) noexcept {
  if (position >= GetSize()) return kFail;
  position_ = position;
  return kOk;
}

}  // namespace QZ
