/*
 * Reads whole files into a `Binary` or into text, and writes them back. The text overloads build
 * on one another down to the binary read, and bytes that are not valid UTF-8 are converted from
 * Latin-1 on the way. Both `readFile` and `writeFile` report failure through their result, not by
 * an exception of their own.
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <qz/core/file_io.h>

#include "core/utf8.h"

namespace QZ {
namespace {

constexpr std::size_t kFirstReadSize = 4096;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
using Buffer = std::unique_ptr<char, BinaryDeleter>;

/// The "e" of a mode keeps the file from the processes that other threads launch meanwhile.
File openFile(StringView path, const char* mode) {
  // `fopen` would stop at an embedded null byte and open a different path, so such a path counts
  // as a failed open.
  const bool wellFormed = path.find('\0') == path.npos;
  return {wellFormed ? std::fopen(path.ToString().c_str(), mode) : nullptr, std::fclose};
}

bool resize(Buffer& buffer, std::size_t size) {
  char* previous = buffer.release();
  auto* resized = static_cast<char*>(std::realloc(previous, size));
  // When `realloc` fails the old block is still allocated, so `buffer` takes it back and frees it
  // later.
  buffer.reset(resized ? resized : previous);
  return resized != nullptr;
}

/// Reads up to the end instead of asking for the size, which pipes and /proc files do not know.
std::optional<Binary> readToEnd(std::FILE* file) {
  Buffer buffer(nullptr, deallocateArrayChar);
  std::size_t size = 0;
  // Capacity runs 4096, 8192, 16384 and so on. A file of exactly 4096 bytes fills the first round
  // without reaching the end, so a second round reads 0 bytes and sets the end flag.
  for (std::size_t capacity = kFirstReadSize; !std::feof(file); capacity *= 2) {
    if (!resize(buffer, capacity)) return std::nullopt;
    size += std::fread(buffer.get() + size, 1, capacity - size, file);
    if (std::ferror(file)) return std::nullopt;
  }
  if (size == 0) return Binary();
  // The result can be ignored: if shrinking fails, the larger block still holds the bytes.
  resize(buffer, size);
  return Binary(buffer.release(), size, deallocateArrayChar);
}

bool isUtf8(StringView text) {
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    if (length == 0) return false;
    text.RemovePrefix(length);
  }
  return true;
}

std::string latin1ToUtf8(StringView text) {
  // A Latin-1 byte takes at most two bytes in UTF-8; 0xE9 becomes 0xC3 0xA9.
  std::string converted(2 * text.size(), '\0');
  char* out = converted.data();
  for (const char byte : text) out = encodeUtf8(static_cast<unsigned char>(byte), out);
  converted.resize(static_cast<std::size_t>(out - converted.data()));
  return converted;
}

bool writeBinarySlices(std::FILE* file, const Binary& content) {
  for (const Binary& piece : content.GetPieces()) {
    if (std::fwrite(piece.GetData(), 1, piece.GetSize(), file) != piece.GetSize()) return false;
  }
  return true;
}

}  // namespace

bool readFile(StringView path, Binary& content) {
  const File file = openFile(path, "re");
  std::optional<Binary> bytes = file ? readToEnd(file.get()) : std::nullopt;
  // On failure `content` keeps its old value, whereas the text overloads overwrite theirs even
  // then.
  if (bytes) content = std::move(*bytes);
  return bytes.has_value();
}

bool readFile(StringView path, std::string& text) {
  Binary bytes;
  const bool read = readFile(path, bytes);
  // One malformed sequence makes the whole file count as Latin-1, including parts that are valid
  // UTF-8.
  text = isUtf8(bytes.View()) ? bytes.ToString() : latin1ToUtf8(bytes.View());
  return read;
}

bool readFile(StringView path, ZRTUnicodeString& text) {
  std::string utf8;
  const bool read = readFile(path, utf8);
  text = fromUtf8String(utf8);
  return read;
}

bool readFile(StringView path, char*& text, std::size_t& size) {
  std::string utf8;
  const bool read = readFile(path, utf8);
  // The extra byte is the terminating null, which `size` leaves out. Empty text gives a null
  // pointer.
  text = utf8.empty() ? nullptr : Binary(utf8.c_str(), utf8.size() + 1, noDeallocate).Flatten();
  size = utf8.size();
  return read;
}

bool writeFile(StringView path, const Binary& content) {
  File file = openFile(path, "we");
  // Buffered bytes may fail to reach the file until `fclose`, so its result counts too. `release`
  // keeps the deleter from closing the file twice.
  return file && writeBinarySlices(file.get(), content) && std::fclose(file.release()) == 0;
}

bool writeFile(StringView path, StringView text) {
  return writeFile(path, Binary(text.data(), text.size(), noDeallocate));
}

}  // namespace QZ
