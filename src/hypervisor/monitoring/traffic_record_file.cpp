#include "hypervisor/monitoring/traffic_record_file.h"

#include <qz/core/binary_writer.h>
#include <qz/core/environment.h>
#include <qz/core/file_io.h>
#include <qz/core/json/jistream.h>

#include "hypervisor/monitoring/binary_records.h"

namespace QZ {
namespace {

constexpr std::string_view kPathVariable = "QZ_RECORD_FILE";
constexpr uint8_t kFileVersion = 1;

}  // namespace

bool TrafficRecordFile::IsEnabled() { return isEnvSet(kPathVariable); }

TrafficRecordFile::TrafficRecordFile() : path_(getEnvAsString(kPathVariable) + ".qzr") {}

void TrafficRecordFile::Record(ClientId reporter, const JSON::JIStream& record, const Binary& copy) {
  if (!record.Exist("index")) return;
  const size_t channel = channels_.try_emplace(reporter, channels_.size()).first->second;
  entries_.try_emplace(record.ReadInt32("index"),
                       Entry{.channel = static_cast<uint8_t>(channel),
                             .isBinary = record.ReadBoolean("isBinary"),
                             .sent = typeOfRecord(record) == TrafficRecordType::kSent,
                             .payload = copy});
}

bool TrafficRecordFile::Write() const {
  BinaryWriter out;
  out.WriteUint8(kFileVersion);
  for (const auto& [index, entry] : entries_) {
    out.WriteUint8(entry.channel);
    out.WriteBool(entry.isBinary);
    out.WriteBool(entry.sent);
    out.WriteUint32(static_cast<uint32_t>(entry.payload.GetSize()));
    out.WriteBuffer(entry.payload, BinaryCopyMode::kAutomatic);
  }
  return writeFile(path_, out.CreateBinary());
}

}  // namespace QZ
