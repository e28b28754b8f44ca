#include "engine/outputs.h"

#include <iterator>
#include <utility>

#include "engine/reactor.h"
#include "engine/shm_ring.h"
#include "engine/traffic_recorder.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

/// A backlog's messages are released as they leave, this many at a time.
constexpr std::size_t kBacklogChunkSize = 1024;

/// While more than this waits for a stranger, counting what each message costs besides its payload, nothing
/// more is read from it, so that it cannot fill our memory by asking and never reading. Its reading resumes
/// once half of that is left. A trusted peer's backlog has no such bound: its owner answers for it.
constexpr std::size_t kStrangerBacklog = std::size_t{1} << 20;

/// The queue that the calling thread has promised to flush.
thread_local const Outputs* flushedByThisThread = nullptr;
/// The queue that the calling thread has promised to flush once its handlers are done.
thread_local const Outputs* flushedAfterHandlers = nullptr;
/// The queue that the calling thread is flushing.
thread_local const Outputs* flushingOnThisThread = nullptr;

/// The client on whose connection the messages for `client` travel.
const Client& carrierOf(const Client& client, const std::shared_ptr<Output>& transport) {
  const Client* carrier = transport && !client.IsClosing() ? transport->GetCarrier() : nullptr;
  return carrier != nullptr ? carrierOf(*carrier, carrier->GetTransport()) : client;
}

std::size_t bytesOf(std::span<const QueuedMessage> messages) {
  std::size_t bytes = 0;
  for (const QueuedMessage& message : messages) bytes += message.payload.GetSize();
  return bytes;
}

}  // namespace

Outputs::FlushScope::FlushScope(Outputs& outputs, Kind kind)
    : outputs_(outputs),
      promise_(kind == Kind::kBeforeWaiting ? flushedByThisThread : flushedAfterHandlers),
      outer_(std::exchange(promise_, &outputs)) {}

Outputs::FlushScope::~FlushScope() {
  promise_ = outer_;
  outputs_.FinishOwnFlush();
}

void Outputs::FinishOwnFlush() {
  FlushIfLight();
  if (queuedBatch_ != 0) reactor_.Wake();
}

void Outputs::Backlog::Append(std::span<QueuedMessage> messages) {
  bytes += bytesOf(messages);
  this->messages += messages.size();
  for (QueuedMessage& message : messages) {
    if (chunks.empty() || chunks.back().size() == kBacklogChunkSize) chunks.emplace_back();
    chunks.back().push_back(std::move(message));
  }
}

void Outputs::Backlog::Prepend(QueuedMessage message) {
  bytes += message.payload.GetSize();
  ++messages;
  if (takenFromFirst > 0) {
    chunks.front()[--takenFromFirst] = std::move(message);
  } else {
    chunks.emplace_front().push_back(std::move(message));
  }
}

bool Outputs::BeginBatch() {
  if (!ready_.Empty() || !first_.Empty()) return false;
  queuedBatch_ = ++lastBatch_;
  return true;
}

void Outputs::Push(const Client& client, QueuedMessage message) {
  const bool large = message.payload.GetSize() >= kOwnWriteBytes;
  std::unique_lock lock(mutex_);
  if (hold_ && client.IsHypervisor()) return held_.Append(client, {&message, 1});
  const bool began = BeginBatch();
  readyBytes_ += message.payload.GetSize();
  ready_.Append(client, {&message, 1});
  const bool light = IsLight();
  lock.unlock();
  if (flushedByThisThread == this) return;
  if (large && flushedAfterHandlers != this && FlushOwnLarge()) return;
  if (flushedAfterHandlers != this) {
    if (began) reactor_.Wake();
  } else if (!light) {
    reactor_.Wake();
  } else if (began) {
    reactor_.WakeWithin(kHandlerGrace);
  }
}

void Outputs::PushFront(const Client& client, QueuedMessage message) {
  {
    const std::lock_guard lock(mutex_);
    BeginBatch();
    first_.runs.push_back({client, 1});
    first_.messages.push_back(std::move(message));
  }
  reactor_.Wake();
}

void Outputs::Hold() {
  const std::lock_guard lock(mutex_);
  hold_ = true;
}

void Outputs::Release() {
  MessageBatch held;
  const std::lock_guard lock(mutex_);
  hold_ = false;
  if (held_.Empty()) return;
  std::swap(held, held_);
  BeginBatch();
  held.ForEachRun([&](const Client& client, auto messages) { ready_.Append(client, messages); });
  reactor_.Wake();
}

void Outputs::Open(const WriteHook* hook, TrafficRecorder* recorder) {
  const std::lock_guard lock(flushMutex_);
  open_ = true;
  hook_ = hook;
  recorder_ = recorder;
}

void Outputs::Close() {
  const std::lock_guard lock(flushMutex_);
  open_ = false;
  hook_ = nullptr;
  recorder_ = nullptr;
  FlushLocked();
  backlogs_.clear();
  hasBacklog_ = false;
}

bool Outputs::HasBacklog(const Client& client) {
  const std::lock_guard lock(flushMutex_);
  return backlogs_.contains(client);
}

void Outputs::Flush() {
  const std::lock_guard lock(flushMutex_);
  FlushLocked();
}

void Outputs::FlushIfLight() {
  if (queuedBatch_ == 0 || hasBacklog_) return;
  const std::unique_lock flushing(flushMutex_, std::try_to_lock);
  if (!flushing || !open_ || hook_ != nullptr) return;
  {
    const std::lock_guard lock(mutex_);
    if (!IsLight()) return;
  }
  FlushLocked();
  // The I/O thread may have seen the transport come free before it could see the backlog.
  if (hasBacklog_) reactor_.Wake();
}

bool Outputs::FlushOwnLarge() {
  // A backlog is the I/O thread's to finish, and the transport may still be busy with it.
  if (hasBacklog_ || flushingOnThisThread == this) return false;
  const std::unique_lock flushing(flushMutex_, std::try_to_lock);
  if (!flushing || !open_ || hook_ != nullptr) return false;
  {
    const PatientWrites patience;
    FlushLocked();
  }
  if (hasBacklog_) reactor_.Wake();
  return true;
}

void Outputs::Trim() {
  const std::lock_guard flushing(flushMutex_);
  writing_.Trim();
  const std::lock_guard lock(mutex_);
  ready_.Trim();
}

void Outputs::FlushLocked() {
  const Outputs* const outer = std::exchange(flushingOnThisThread, this);
  FlushQueued();
  flushingOnThisThread = outer;
}

void Outputs::FlushQueued() {
  MessageBatch first;
  if (queuedBatch_ != 0) {
    const std::lock_guard lock(mutex_);
    std::swap(writing_, ready_);
    if (!first_.Empty()) std::swap(first, first_);
    readyBytes_ = 0;
    queuedBatch_.store(0, std::memory_order_relaxed);
  }

  first.ForEachRun([&](const Client& client, std::span<QueuedMessage> messages) {
    backlogs_[carrierOf(client, client.GetTransport())].Prepend(std::move(messages.front()));
  });
  for (auto entry = backlogs_.begin(); entry != backlogs_.end();) {
    const bool done = WriteBacklog(entry->first, entry->second);
    ResumeReading(entry->first, entry->second);
    entry = done ? backlogs_.erase(entry) : std::next(entry);
  }

  writing_.ForEachRun([&](const Client& client, std::span<QueuedMessage> messages) {
    WriteRun(carrierOf(client, client.GetTransport()), messages);
  });
  writing_.Clear();
  if (hasBacklog_ == backlogs_.empty()) hasBacklog_ = !backlogs_.empty();
}

void Outputs::WriteRun(const Client& client, std::span<QueuedMessage> messages) {
  if (const auto entry = backlogs_.find(client); entry != backlogs_.end()) {
    return AppendToBacklog(client, entry->second, messages);
  }
  std::vector<Sent> unfinished;
  const Output::SendResult result = Write(client, messages, unfinished);
  if (!result.blocked) return;
  Backlog& backlog = backlogs_[client];
  backlog.unfinished = std::move(unfinished);
  AppendToBacklog(client, backlog, messages.subspan(result.taken));
}

/// A peer that lets more wait than its transport allows is given up, so that it cannot fill our memory by
/// asking and never reading; what waits for it goes at the next write.
void Outputs::AppendToBacklog(const Client& client, Backlog& backlog, std::span<QueuedMessage> messages) {
  backlog.Append(messages);
  const std::shared_ptr<Output> transport = client.GetTransport();
  if (!transport) return;
  if (backlog.bytes > transport->GetMaxBacklog()) return transport->Abandon();
  if (!backlog.pausesReading && backlog.GetCost() > kStrangerBacklog && !client.IsVouchedFor()) {
    backlog.pausesReading = true;
    transport->PauseReading(ReadPause::kOutput, true);
  }
}

void Outputs::ResumeReading(const Client& client, Backlog& backlog) {
  if (!backlog.pausesReading || backlog.GetCost() > kStrangerBacklog / 2) return;
  backlog.pausesReading = false;
  if (const std::shared_ptr<Output> transport = client.GetTransport()) {
    transport->PauseReading(ReadPause::kOutput, false);
  }
}

/// True when nothing is left.
bool Outputs::WriteBacklog(const Client& client, Backlog& backlog) {
  if (Write(client, {}, backlog.unfinished).blocked) return false;
  while (!backlog.chunks.empty()) {
    const std::span messages = std::span(backlog.chunks.front()).subspan(backlog.takenFromFirst);
    // The transport may move from what it takes, but not from the rest.
    const std::size_t waiting = bytesOf(messages);
    const Output::SendResult result = Write(client, messages, backlog.unfinished);
    backlog.bytes -= waiting - bytesOf(messages.subspan(result.taken));
    backlog.messages -= result.taken;
    for (QueuedMessage& message : messages.first(result.taken)) message.payload = {};
    backlog.takenFromFirst += result.taken;
    if (result.blocked) return false;
    backlog.chunks.pop_front();
    backlog.takenFromFirst = 0;
  }
  return true;
}

/// Hands `messages` to the client's transport. The observers hear of them once it has finished them; until
/// then they are kept in `unfinished`.
Output::SendResult Outputs::Write(const Client& client, std::span<QueuedMessage> messages,
                                  std::vector<Sent>& unfinished) {
  const std::shared_ptr<Output> transport = client.IsClosing() ? nullptr : client.GetTransport();
  const auto send = [&](std::span<QueuedMessage> some) {
    return transport ? transport->Send(some) : Output::SendResult{.taken = some.size()};
  };
  const auto notifyAll = [&] {
    for (const Sent& sent : unfinished) NotifySent(client, sent);
    unfinished.clear();
  };

  if (messages.empty() || (hook_ == nullptr && (recorder_ == nullptr || !recorder_->IsActive()))) {
    const Output::SendResult result = send(messages);
    if (!result.blocked) notifyAll();
    return result;
  }

  // The transport may move from what it takes, so observed messages go one at a time.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Sent sent{messages[i].header, messages[i].payload};
    const Output::SendResult result = send(messages.subspan(i, 1));
    sent.transformedSize = messages[i].transformedSize;
    if (result.taken == 1) unfinished.push_back(std::move(sent));
    if (result.blocked) return {.taken = i + result.taken, .blocked = true};
    notifyAll();
  }
  return {.taken = messages.size()};
}

void Outputs::NotifySent(const Client& client, const Sent& sent) const {
  const bool transformed = sent.transformedSize != 0;
  if (transformed && recorder_ != nullptr && HeaderWord::IsLong(sent.header) && client.IsNode() &&
      recorder_->IsActive()) {
    recorder_->RecordCompressedSize(sent.transformedSize,
                                    static_cast<std::int32_t>(HeaderWord::GetLongValue(sent.header)));
  }
  if (hook_ != nullptr) (*hook_)(sent.payload, transformed ? sent.transformedSize : sent.payload.GetSize());
}

}  // namespace QZ
