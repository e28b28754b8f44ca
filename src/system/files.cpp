#include <qz/core/binary.h>
#include <qz/system/files.h>

#include "platform/file_system.h"

namespace QZ {

bool dirExist(const char* path) { return Platform::isFolder(path); }

bool fileExist(const char* path) { return Platform::isRegularFile(path); }

bool appendToFile(const char* path, const Binary& data) {
  std::vector<std::string_view> pieces;
  for (const Binary& piece : data.GetPieces()) pieces.push_back(piece.View());
  return Platform::appendPieces(path, pieces);
}

bool appendToFile(const char* path, StringView text) {
  const std::string_view pieces[] = {text};
  return Platform::appendPieces(path, pieces);
}

}  // namespace QZ
