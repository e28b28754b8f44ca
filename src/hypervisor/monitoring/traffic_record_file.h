#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <qz/core/binary.h>

#include "engine/client_id.h"

namespace JSON {
class JIStream;
}

namespace QZ {

/// Collects the messages whose records have an "index", for the file that `QZ_RECORD_FILE` names.
/// Not thread-safe.
class TrafficRecordFile {
 public:
  static bool IsEnabled();

  TrafficRecordFile();

  /// Keeps `copy` if it is the first of its index. `record` is the sent or received record of `reporter`.
  void Record(ClientId reporter, const JSON::JIStream& record, const Binary& copy);
  /// Replaces the file with the messages so far, in the order of their indexes.
  [[nodiscard]] bool Write() const;
  const std::string& GetPath() const { return path_; }

 private:
  struct Entry {
    uint8_t channel;
    bool isBinary;
    bool sent;
    Binary payload;
  };

  const std::string path_;
  /// Reporters are numbered as they first appear.
  std::map<ClientId, size_t> channels_;
  std::map<int32_t, Entry> entries_;
};

}  // namespace QZ
