/*
 * Records log events by installing a default log context whose every function writes to a journal.
 * The QZ_RECORD macros, applied to the list in QZ_EVENTS, generate one lambda for each event,
 * which turns its parameters into named texts. The queries copy events out under the journal's
 * lock, so a caller can examine them while others are still being logged.
 */
#include "support/event_recorder.h"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include <qz/log/log_context.h>
#include <qz/log/logger_lib.h>

#include "log/log_context_impl.h"
#include "log/log_settings.h"

namespace QZ::Testing {

// Shared by the recorder and its lambdas, so it lives as long as any of them, even if a lambda
// outlives the recorder.
struct EventRecorder::Journal {
  void Add(const char* name, std::initializer_list<std::pair<const char*, std::string>> fields) {
    LoggedEvent event{name, {}, std::string(name) + "("};
    for (const auto& [field, value] : fields) {
      // Tests `fields` before this one is added, so the first value gets no comma: a name "f" with
      // values 1 and 2 becomes "f(1, 2)".
      event.text += (event.fields.empty() ? "" : ", ") + value;
      event.fields.emplace(field, value);
    }
    event.text += ")";
    // The event is complete by now; the lock covers only the append.
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }

  std::mutex mutex;
  std::vector<LoggedEvent> events;
};

#define QZ_RECORD_FIELD(Kind, name) QZ_RECORD_##Kind(name)
// A null text is recorded as an empty one, as std::string cannot be made from null.
#define QZ_RECORD_Text(name) {#name, name##_ ? name##_ : ""},
#define QZ_RECORD_SizedText(name) {#name, std::string(name##_, name##_size)},
#define QZ_RECORD_I32(name) {#name, fmt::format("{}", name##_)},
#define QZ_RECORD_U32 QZ_RECORD_I32
#define QZ_RECORD_U64 QZ_RECORD_I32
#define QZ_RECORD_F32 QZ_RECORD_I32
#define QZ_RECORD_F64 QZ_RECORD_I32
#define QZ_RECORD_Async(name) {#name, name##_ ? "async" : "sync"},
// Expands to nothing, so a constant part of an event appears neither in `fields` nor in `text`.
#define QZ_RECORD_Const(text)
#define QZ_RECORD_EVENT(function, domain, name, level, ...)                   \
  impl->function = [journal = journal_](QZ_EVENT_PARAMETERS(__VA_ARGS__)) {   \
    journal->Add(#function, {QZ_EVENT_FIELDS(QZ_RECORD_FIELD, __VA_ARGS__)}); \
  };

EventRecorder::EventRecorder() : journal_(std::make_shared<Journal>()) {
  auto impl = std::make_unique<LogContextImpl>();
  QZ_EVENTS(QZ_RECORD_EVENT)
  LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::move(impl)));
  // Comes last, so that the context is in place when the provider is switched to it.
  SetLogProvider(LogProvider::kHostContext);
}

EventRecorder::~EventRecorder() { LoggerLib::Finish(); }

std::vector<LoggedEvent> EventRecorder::Events(std::string_view prefix) const {
  const std::lock_guard lock(journal_->mutex);
  std::vector<LoggedEvent> events;
  for (const LoggedEvent& event : journal_->events) {
    if (event.name.starts_with(prefix)) events.push_back(event);
  }
  return events;
}

std::vector<std::string> EventRecorder::Texts(std::string_view prefix) const {
  std::vector<std::string> texts;
  for (const LoggedEvent& event : Events(prefix)) texts.push_back(event.text);
  return texts;
}

bool EventRecorder::Mentions(std::string_view text) const {
  const auto texts = Texts();
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& event) { return event.find(text) != std::string::npos; });
}

std::ostream& operator<<(std::ostream& out, const LoggedEvent& event) { return out << event.text; }

}  // namespace QZ::Testing
