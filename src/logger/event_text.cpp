/*
 * Turns the record of an event into one line of a log file. Catalogue macros build a table of
 * converters, each a list of labels paired with the function that reads and prints one field.
 * `FindEventConverter` picks a converter, `renderEventFields` runs its functions over the record,
 * and `Format` puts the result behind the header's values. The functions share one reader, so each
 * must consume exactly its own field or those after it are misread.
 */
#include "logger/event_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <vector>

#include <qz/log/event_catalogue.h>
#include <qz/log/log_provider.h>

#include "core/json/escaping.h"
#include "core/time_format.h"

namespace QZ {
namespace {

/// Appends the next field of a record to a text. False when the record ends too early.
using FieldRenderer = bool (*)(BinaryReader&, std::string&);

// A one-byte number is promoted to int here and prints as digits, not as a character.
void appendInteger(std::string& out, std::integral auto number) {
  const fmt::format_int digits(number);
  out.append(digits.data(), digits.size());
}

template <class Number, ResultCode (BinaryReader::*read)(Number&)>
bool renderNumber(BinaryReader& record, std::string& out) {
  Number number{};
  if (failed((record.*read)(number))) return false;
  if constexpr (std::is_integral_v<Number>) {
    appendInteger(out, number);
  } else {
    out += std::isnan(number) ? "nan" : fmt::format("{}", number);  // fmt would give a NaN its sign.
  }
  return true;
}

bool renderText(BinaryReader& record, std::string& out) {
  StringView text;
  if (failed(record.ReadStringView(text))) return false;
  out += '"';
  JSON::escapeInto(text, [&](StringView run) { out += run; });
  out += '"';
  return true;
}

bool renderNothing(BinaryReader&, std::string&) { return true; }

// Compares plain integers, since a header can hold a number that no enumerator has. Such a level
// gets the last text, whose 0 is fixed and not the number received.
std::string_view levelName(std::int32_t level) {
  static constexpr std::pair<LogLevel, std::string_view> kNames[] = {
      {LogLevel::kCritical, "TRACE_CRIT (2)"},   {LogLevel::kError, "TRACE_ERR (3)"},
      {LogLevel::kWarning, "TRACE_WARNING (4)"}, {LogLevel::kInfo, "TRACE_INFO (6)"},
      {LogLevel::kDebug, "TRACE_DEBUG (14)"},
  };
  for (const auto& [known, name] : kNames) {
    if (static_cast<std::int32_t>(known) == level) return name;
  }
  return "TRACE_UNKNOWN (0)";
}

}  // namespace

class EventConverter {
 public:
  struct Field {
    std::string_view label;
    FieldRenderer render;
  };

  std::string_view provider;
  std::vector<Field> fields;
};

// Pastes the kind onto a macro name: I32 with `index` becomes the label `index = ` with the
// ReadInt32 renderer, then a comma. A new kind needs a QZ_RENDER_ macro here and a QZ_WRITE_ macro
// in log_context_node_impl.cpp that agree on the type.
#define QZ_RENDER_FIELD(Kind, name) QZ_RENDER_##Kind(name),
#define QZ_RENDER_Text(name) \
  { #name " = ", renderText }
#define QZ_RENDER_SizedText QZ_RENDER_Text
#define QZ_RENDER_Async QZ_RENDER_Text
#define QZ_RENDER_I32(name) \
  { #name " = ", renderNumber<std::int32_t, &BinaryReader::ReadInt32> }
#define QZ_RENDER_U32(name) \
  { #name " = ", renderNumber<std::uint32_t, &BinaryReader::ReadUint32> }
#define QZ_RENDER_U64(name) \
  { #name " = ", renderNumber<std::uint64_t, &BinaryReader::ReadUint64> }
#define QZ_RENDER_F32(name) \
  { #name " = ", renderNumber<float, &BinaryReader::ReadFloat> }
#define QZ_RENDER_F64(name) \
  { #name " = ", renderNumber<double, &BinaryReader::ReadDouble> }
// The label is the whole output. The writer puts nothing into the record for a constant, so its
// renderer must not read.
#define QZ_RENDER_Const(text) \
  { #text, renderNothing }
#define QZ_CONVERTER(function, domain, name, level, ...) \
  {name, {domain, {QZ_EVENT_FIELDS(QZ_RENDER_FIELD, __VA_ARGS__)}}},

const EventConverter* FindEventConverter(std::string_view provider, std::string_view eventName) {
  // Never destroyed: a logger node may still be writing while the process exits.
  static const auto& byName =
      *new std::unordered_multimap<std::string_view, EventConverter>{QZ_EVENTS(QZ_CONVERTER)};
  // The table is keyed by event name alone, and providers may share a name, so the provider is
  // compared among the equal names.
  for (auto [entry, end] = byName.equal_range(eventName); entry != end; ++entry) {
    if (entry->second.provider == provider) return &entry->second;
  }
  return nullptr;
}

bool renderEventFields(const EventConverter& converter, BinaryReader& record, std::string& text) {
  text.clear();
  for (const auto& [label, render] : converter.fields) {
    if (!text.empty()) text += ", ";
    text += label;
    if (!render(record, text)) return false;
  }
  return true;
}

void appendPrintable(std::string& out, std::string_view name) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 letters
  // would count as control bytes.
  const auto isControl = [](char byte) { return static_cast<unsigned char>(byte) < ' '; };
  for (auto next = name.begin();; ++next) {
    // `plain` takes the old position while `next` moves to the following control byte. For a, line
    // feed, b this appends a, then the escape, then b.
    const auto plain = std::exchange(next, std::find_if(next, name.end(), isControl));
    out.append(plain, next);
    if (next == name.end() || *next == '\0') return;
    out += JSON::escapeSequenceOf(*next);
  }
}

std::string_view LogLineFormatter::Format(const EventHeader& header, std::string_view fields) {
  // Overwrites the previous line in place, so `fields` must not be an earlier result of this
  // method.
  line_ = "timestamp = ";
  AppendTimestamp(header.timestamp);
  appendPrintable(line_ += ", trace:hostname = ", header.hostName);
  line_.append(", trace:domain = qzloggernode, loglevel = ").append(levelName(header.level));
  appendPrintable(line_ += ", name = ", header.provider);
  appendPrintable(line_ += ':', header.eventName);
  appendInteger(line_ += ", stream.packet.context = { packet_seq_num = ", header.sequenceNumber);
  appendInteger(line_ += ", cpu_id = ", header.cpuId);
  appendPrintable(line_ += " }, stream.event.context = { procname = ", header.processName);
  appendInteger(line_ += ", vpid = ", header.pid);
  appendInteger(line_ += ", vtid = ", header.tid);
  return line_.append(" }, event.fields = { ").append(fields).append(" }\n");
}

void LogLineFormatter::AppendTimestamp(std::uint64_t timestamp) {
  constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
  // No timestamp divides to the initial -1, so the first call always formats.
  if (const auto second = static_cast<std::int64_t>(timestamp / kNanosecondsPerSecond); second != second_) {
    second_ = second;
    secondText_ =
        formatTime(std::chrono::system_clock::time_point(std::chrono::seconds(second)), TimeZone::kUtc);
  }
  line_ += secondText_;

  // The added second keeps the fraction's leading zeros, and its digit gives way to the point.
  const std::size_t point = line_.size();
  // At 42 nanoseconds past the second this appends 1000000042, which becomes .000000042 once the
  // point is set.
  appendInteger(line_, kNanosecondsPerSecond + timestamp % kNanosecondsPerSecond);
  line_[point] = '.';
}

}  // namespace QZ
