/*
 * Builds a JSON object as text by collecting its members in a MemberLog, which is created when the
 * first member begins. A value goes through BeginMember, its appends and EndMember, in that order,
 * since the appends rely on the log that BeginMember made. The compact outputs share one path:
 * serialize works out the exact size, asks for that much room once and fills it, and the callers
 * differ only in where the room comes from. The indented outputs parse the finished text again and
 * walk it.
 */
#include <charconv>
#include <cmath>

#include <qz/core/binary_writer.h>
#include <qz/core/file_io.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "core/json/escaping.h"
#include "core/json/member_log.h"
#include "core/json/pretty_writer.h"

namespace JSON {

using QZ::StringView;

namespace {

constexpr std::size_t kMaxNumberLength = 32;
/// Enough for every double to read back exactly.
constexpr int kDoubleDigits = 17;

// A stream that never had a member has no log, so a temporary empty one writes `{}` for it.
template <class Allocate>
void serialize(const MemberLog* members, Allocate allocate) {
  if (members) return members->Serialize(allocate);
  MemberLog().Serialize(allocate);
}

// Reserves 32 bytes in the log, lets to_chars write there and gives back the rest: 42 keeps two
// bytes and returns thirty. A long double such as -1.2345678901234567e-308 takes 24.
template <class... NumberAndFormat>
void appendNumber(MemberLog& log, NumberAndFormat... arguments) {
  char* const first = log.Extend(kMaxNumberLength);
  log.EraseFrom(std::to_chars(first, first + kMaxNumberLength, arguments...).ptr);
}

}  // namespace

JOStream::JOStream(const JIStream& object) : JOStream() { object.Fill(*this); }

JOStream::JOStream(const JOStream& other)
    : members_(other.members_ ? new MemberLog(*other.members_) : nullptr) {}

JOStream::JOStream(JOStream&& other) noexcept : members_(std::exchange(other.members_, nullptr)) {}

// The copy is made before anything is replaced, so one that throws leaves this object as it was.
JOStream& JOStream::operator=(const JOStream& other) { return *this = JOStream(other); }

JOStream& JOStream::operator=(JOStream&& other) noexcept {
  // The inner exchange runs first and empties the source. On a self-move the outer one therefore
  // yields null, and nothing is deleted.
  delete std::exchange(members_, std::exchange(other.members_, nullptr));
  return *this;
}

JOStream::~JOStream() { delete members_; }

JOStream& JOStream::AddNullValue(StringView name) { return AddRawObject(name, "null"); }

JOStream& JOStream::AddRawObject(StringView name, StringView value) {
  BeginMember(name);
  escapeValueInto(value, [this](StringView run) { PutVerbatim(run); });
  return EndMember();
}

JOStream& JOStream::Delete(StringView name) {
  // Without a log there is no earlier member to override.
  if (members_) members_->Delete(name);
  return *this;
}

void JOStream::BeginMember(StringView name) {
  if (!members_) members_ = new MemberLog;
  members_->BeginMember(name);
}

JOStream& JOStream::EndMember() {
  members_->EndMember();
  return *this;
}

void JOStream::Put(StringView text) { members_->AppendString(text); }

void JOStream::Put(const QZ::Binary& bytes) { Put(bytes.ToBase64()); }

void JOStream::Put(const JOStream& object) {
  serialize(object.members_, [this](std::size_t size) { return members_->Extend(size); });
}

void JOStream::PutVerbatim(StringView text) { members_->Append(text); }

void JOStream::PutSigned(std::int64_t number) { appendNumber(*members_, number); }

void JOStream::PutUnsigned(std::uint64_t number) { appendNumber(*members_, number); }

void JOStream::PutDouble(double number) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(number)) return PutVerbatim("null");
  appendNumber(*members_, number, std::chars_format::general, kDoubleDigits);
}

QZ::Message JOStream::ToMessage() const {
  QZ::Message message;
  serialize(members_, [&](std::size_t size) {
    message = QZ::Binary::Allocate(size);
    return message.GetWritableData();
  });
  message.SetText();
  return message;
}

std::string JOStream::ToString() const {
  std::string text;
  serialize(members_, [&](std::size_t size) {
    text.resize(size);
    return text.data();
  });
  return text;
}

ZRTUnicodeString JOStream::Stringify() const { return ToMessage().AsString(); }

char* JOStream::ToBuffer(std::size_t& size) const {
  const std::string text = ToString();
  size = text.size();
  // The extra byte is the terminating null, which the reported size leaves out.
  return QZ::Binary(text.c_str(), size + 1, QZ::noDeallocate).Flatten();
}

bool JOStream::WriteFile(StringView path) const { return QZ::writeFile(path, ToMessage()); }

std::string JOStream::PrettyStringifyToStd(bool newline) const {
  QZ::BinaryWriter out;
  PrettyWriter::WriteObject(JIStream(*this), out, 0);
  if (newline) out.WriteChar('\n');
  return out.CreateStdString();
}

ZRTUnicodeString JOStream::PrettyStringify(bool newline) const {
  return QZ::fromUtf8String(PrettyStringifyToStd(newline));
}

bool JOStream::WritePrettyFile(StringView path) const { return QZ::writeFile(path, PrettyStringifyToStd()); }

}  // namespace JSON
