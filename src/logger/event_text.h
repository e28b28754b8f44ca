#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qz/core/binary_reader.h>

#include "logger/event_record.h"

// How events read in a log file. No I/O.
namespace QZ {

/// Renders the fields of one kind of event, as in `message = "started", index = 0`.
class EventConverter;

/// Null for an event that the catalogue does not have. Any thread, also while the process exits.
const EventConverter* FindEventConverter(std::string_view provider, std::string_view eventName);

/// Replaces `text` with the fields that `record` holds next. False when it ends too early.
[[nodiscard]] bool renderEventFields(const EventConverter& converter, BinaryReader& record,
                                     std::string& text);

/// Appends `name` up to its first NUL, with control bytes escaped so that it cannot break a line.
void appendPrintable(std::string& out, std::string_view name);

/// Puts the lines of a log file together. Not thread-safe.
class LogLineFormatter {
 public:
  /// The line, with its line feed, stays valid until the next call. The timestamp must be below 2^63.
  std::string_view Format(const EventHeader& header, std::string_view fields);

 private:
  void AppendTimestamp(std::uint64_t timestamp);

  std::string line_;
  /// The calendar is consulted once for each second that events come from.
  std::int64_t second_ = -1;
  std::string secondText_;
};

}  // namespace QZ
