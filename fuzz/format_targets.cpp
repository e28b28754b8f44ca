// The formats of messages and files.

#include <string>
#include <utility>

#include <qz/core/json/json.h>
#include <qz/core/typed_binary.h>
#include <qz/store/store.h>

#include "auth/secret_masking.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "logger/event_text.h"
#include "support/temp_dir.h"
#include "targets.h"

namespace QZ::Fuzz {
namespace {

// Overrides nothing, so applying it exercises only the walk over the members and JVisitor's own
// handlers.
struct IdleVisitor final : JSON::JVisitor {};

/// Reads each member as each kind of value.
void readAll(const JSON::JIStream& object) {
  IdleVisitor visitor;
  object.Apply(visitor);
  // The values are thrown away: what counts is that each read copes with a member of another kind.
  // The recursion ends at an object without members.
  for (const auto& [name, value] : object.GetMembers()) {
    object.ReadInt8(name);
    object.ReadInt64(name);
    object.ReadUint64(name);
    object.ReadFloat(name);
    object.ReadString(name);
    object.ReadBinary(name);
    object.ReadBooleans(name);
    object.ReadInt32s(name);
    object.ReadDoubles(name);
    object.ReadStrings(name);
    object.ReadBinaries(name);
    readAll(object.ReadObject(name));
    for (const JSON::JIStream& element : object.ReadObjects(name)) readAll(element);
  }
}

void readAndRewrite(const JSON::JIStream& object) {
  readAll(object);
  const JSON::JOStream copy(object);
  JSON::JIStream reread;
  // Compares two written forms, not the input, so the first rewrite may change the spelling but
  // the second must change nothing.
  require(reread.Parse(copy.ToString()) && JSON::JOStream(reread).ToString() == copy.ToString(),
          "an object that is written and read stays the same");
  require(
      reread.Parse(copy.PrettyStringifyToStd()) && reread.GetPropertiesCount() == object.GetPropertiesCount(),
      "the indented form has the same members");
}

}  // namespace

void fuzzJson(std::string_view input) {
  maskSecrets(input);
  for (const JSON::JIStream& element : JSON::JIStream::ParseJSONArray(input)) readAll(element);
  if (JSON::JIStream object; object.ParseView(input)) readAndRewrite(object);
}

void fuzzXml(std::string_view input) {
  if (JSON::JIStream object; object.ParseXML(input)) readAndRewrite(object);
}

void fuzzTypedBlob(std::string_view input) {
  TypedBinaryVisitor visitor;
  // In place, so that a read past the end leaves the fuzzer's own buffer.
  TypedBinaryReader(Binary(input.data(), input.size(), noDeallocate)).Apply(visitor);
}

void fuzzSettings(std::string_view input) {
  JSON::JIStream file;
  if (file.ParseView(input)) HypervisorSettingsImpl().LoadFromStream(file, nullptr);
}

void fuzzLogRecord(std::string_view input) {
  BinaryReader record(Binary(input.data(), input.size(), noDeallocate));
  EventHeader header;
  // These two and renderEventFields share `record`, so they must run in the order in which the
  // parts lie in it.
  if (!readEventHeaderUpToLevel(record, header) || !readEventHeaderAfterLevel(record, header)) return;
  const EventConverter* converter = FindEventConverter(header.provider, header.eventName);
  std::string fields;
  // The converter is tested first because it is dereferenced last. A timestamp above
  // 9223372036854775807 ends the run before any field is rendered.
  if (!converter || !std::in_range<std::int64_t>(header.timestamp) ||
      !renderEventFields(*converter, record, fields))
    return;

  LogLineFormatter formatter;
  const std::string_view line = formatter.Format(header, fields);
  // For "ab\n" this is 2 + 1 == 3; for "a\nb\n" it is 1 + 1 against 4, which fails. Without a
  // newline, npos + 1 wraps to 0, so a non-empty line fails too.
  require(line.find('\n') + 1 == line.size(), "an event is one line");
}

void fuzzStoreFile(std::string_view input) {
  // Static, so the inputs of one process share the folder rather than make one each.
  static const Testing::TempDir folder;
  Store store;
  store.Put(1, Binary::Copy("there before"));
  // The result is ignored: the checks below must hold whether the file was loaded or refused.
  store.Load(folder.Write("input", input));

  Timestamp oldest;
  store.GetOldestTimestamp(oldest);
  const Binary written = Binary::Copy("written after");
  // Put may refuse after a load; only a value that it took has to be readable.
  if (Binary read; store.Put(2, written) == kOk)
    require(store.Get(2, read) == kOk && read == written, "a store works after any load");
  store.Rollback(oldest);
  if (store.Save(folder.Path("saved")) == kOk)
    require(Store().Load(folder.Path("saved")) == kOk, "what a store saves can be loaded");
}

}  // namespace QZ::Fuzz
