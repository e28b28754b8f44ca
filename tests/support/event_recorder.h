#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace QZ::Testing {

struct LoggedEvent {
  /// Throws when the event has no such field.
  const std::string& operator[](const std::string& field) const { return fields.at(field); }

  /// The event's function, such as "qzError".
  std::string name;
  /// Numbers are in decimal, and the flag of a trace is "async" or "sync".
  std::map<std::string, std::string> fields;
  /// The name and the values in order: "qzNodeCreation(pool, 3, uid)".
  std::string text;
};

std::ostream& operator<<(std::ostream& out, const LoggedEvent& event);

/// Turns logging on and records every event of this process until the end of the scope. Thread-safe.
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  /// The events so far whose names begin with `prefix`.
  std::vector<LoggedEvent> Events(std::string_view prefix = {}) const;
  /// The same as their `text`.
  std::vector<std::string> Texts(std::string_view prefix = {}) const;
  /// Whether `text` occurs in any event.
  bool Mentions(std::string_view text) const;

  struct Journal;

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace QZ::Testing
