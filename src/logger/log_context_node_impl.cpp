/*
 * Turns events into records and sends them over the logger connection. The constructor fills the
 * event slots with lambdas that end in `Write`, but only when there is a connection. That is why
 * `Write` uses the pointer unchecked, while `Flush`, `Sync` and `Finish` test it first.
 */
#include "logger/log_context_node_impl.h"

#include <chrono>

#include <qz/core/environment.h>
#include <qz/log/log_context.h>

#include "system/system_information.h"

namespace QZ {

LogContextNodeImpl::LogContextNodeImpl(std::unique_ptr<LoggerConnection> connection)
    : connection_(std::move(connection)), hostName_(getHostname(/*fullyQualified=*/true)), pid_(getPid()) {
  if (connection_) LoadSymbols();
}

LogContextNodeImpl::~LogContextNodeImpl() {
  // An error callback that logs may have held the last reference, on the very thread that has to be joined.
  if (connection_ && connection_->IsOwnThread()) std::thread([last = std::move(connection_)] {}).detach();
}

void LogContextNodeImpl::Install(std::unique_ptr<LoggerConnection> connection) {
  LogContext::SetDefaultLogContext(
      std::make_shared<LogContext>(std::make_unique<LogContextNodeImpl>(std::move(connection))));
}

void LogContextNodeImpl::Flush() {
  if (connection_) connection_->Flush();
}

void LogContextNodeImpl::Sync() {
  if (connection_) connection_->Sync();
}

void LogContextNodeImpl::Finish() {
  if (connection_) connection_->Finish();
}

EventHeader LogContextNodeImpl::MakeHeader(LogLevel level, StringView provider, StringView eventName) {
  using namespace std::chrono;
  using Tick = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // One tick is 100 nanoseconds, so 1'234'567'891 ns becomes 1'234'567'800.
  const nanoseconds now = floor<Tick>(system_clock::now().time_since_epoch());
  return {.timestamp = static_cast<std::uint64_t>(now.count()),
          .hostName = hostName_,
          .level = static_cast<std::int32_t>(level),
          .provider = provider,
          .eventName = eventName,
          .sequenceNumber = sequenceNumber_.fetch_add(1, std::memory_order_relaxed),
          .cpuId = getCPUid(),
          .processName = GetProcessNameForLog(),
          .pid = pid_,
          .tid = getTid()};
}

template <class... Fields>
void LogContextNodeImpl::Write(LogLevel level, StringView provider, StringView eventName,
                               const Fields&... fields) {
  if (!connection_->IsActive()) return;
  const Binary record = encodeEvent(MakeHeader(level, provider, eventName), fields...);
  // An empty binary is what `LoggerConnection::Flush` sends as its request, so an empty record
  // must not go out.
  if (!record.Empty()) connection_->Send(record);
}

// Each expansion brings its own leading comma, so an event without fields still makes a valid call
// to `Write`.
#define QZ_WRITE_FIELD(Kind, name) QZ_WRITE_##Kind(name)
#define QZ_WRITE_Text(name) , StringView(name##_)
// A null pointer gives an empty view, whatever the size says.
#define QZ_WRITE_SizedText(name) , (name##_ ? StringView(name##_, name##_size) : StringView())
#define QZ_WRITE_Async(name) , StringView(name##_ ? "async" : "sync")
#define QZ_WRITE_I32(name) , name##_
#define QZ_WRITE_U32 QZ_WRITE_I32
// Fixes the type that `Fields` deduces, as the renderer reads this field back with ReadUint64.
#define QZ_WRITE_U64(name) \
  , std::uint64_t { name##_ }
#define QZ_WRITE_F32 QZ_WRITE_I32
#define QZ_WRITE_F64 QZ_WRITE_I32
#define QZ_WRITE_Const(text)
// The lambda holds `this`, so a slot must not be called once the context is gone.
#define QZ_BIND_WRITER(function, domain, name, level, ...)                             \
  function = [this](QZ_EVENT_PARAMETERS(__VA_ARGS__)) {                                \
    Write(LogLevel::level, domain, name QZ_EVENT_FIELDS(QZ_WRITE_FIELD, __VA_ARGS__)); \
  };

void LogContextNodeImpl::LoadSymbols() { QZ_EVENTS(QZ_BIND_WRITER) }

}  // namespace QZ
