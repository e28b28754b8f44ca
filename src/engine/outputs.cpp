#include "engine/outputs.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/reactor.h"
#include "engine/shm_ring.h"
#include "engine/traffic_recorder.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// A backlog's messages are released as they leave, this many at a time.
constexpr std::size_t kBacklogChunkSize = 1024;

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

std::int64_t costOf(std::span<const QueuedMessage> messages) {
  return static_cast<std::int64_t>(bytesOf(messages) + messages.size() * kQueuedMessageOverhead);
}

}  // namespace

/// Strangers of every engine of the process share one bound, so what waits for them is counted here.
struct Outputs::Joint {
  /// What waits for strangers: queued, in backlogs and held by their transports.
  std::atomic<std::int64_t> waiting = 0;
  /// Of that, what waits in backlogs and their transports.
  std::atomic<std::int64_t> backlogs = 0;
  std::mutex mutex;  ///< Guards what follows.
  std::vector<const Outputs*> members;
};

// Never destroyed: an engine may be destroyed by an exit handler that runs after the statics are gone.
Outputs::Joint& Outputs::GetJoint() {
  static auto* const joint = new Joint;
  return *joint;
}

Outputs::Outputs(Reactor& reactor, bool hold) : reactor_(reactor), joint_(GetJoint()), hold_(hold) {
  const std::lock_guard lock(joint_.mutex);
  joint_.members.push_back(this);
}

/// What it still counts goes with it, as it would have gone from the queue and the backlogs.
Outputs::~Outputs() {
  {
    const std::lock_guard lock(joint_.mutex);
    std::erase(joint_.members, this);
  }
  joint_.waiting -= queuedForStrangers_;
  CountBacklogs(-static_cast<std::int64_t>(strangersCost_));
}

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
  CountQueued(client, costOf({&message, 1}));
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
    CountQueued(client, costOf({&message, 1}));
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
  for (const auto& [client, backlog] : backlogs_) client.SetBacklogCost(0);
  backlogs_.clear();
  CountBacklogs(-static_cast<std::int64_t>(std::exchange(strangersCost_, 0)));
  largestStranger_ = 0;
  hasBacklog_ = false;
}

bool Outputs::IsOverBudget() const {
  return joint_.waiting.load(std::memory_order_relaxed) > static_cast<std::int64_t>(kStrangersCost);
}

void Outputs::CountQueued(const Client& client, std::int64_t cost) {
  if (!client.CountUnflushed(cost)) return;
  queuedForStrangers_ += cost;
  joint_.waiting += cost;
}

void Outputs::CountBacklogs(std::int64_t cost) {
  joint_.waiting += cost;
  joint_.backlogs += cost;
}

std::size_t Outputs::GetBacklogCost(const Client& client) {
  return carrierOf(client, client.GetTransport()).GetBacklogCost();
}

bool Outputs::HasBacklog(const Client& client) {
  const std::lock_guard lock(flushMutex_);
  return backlogs_.contains(client);
}

std::size_t Outputs::GetWaitingCost(const Client& client) {
  const Client carrier = carrierOf(client, client.GetTransport());
  return client.GetWaitingOutput() + (carrier == client ? 0 : carrier.GetWaitingOutput());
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

/// A busy I/O thread flushes too late for a thread that makes answers for strangers faster than it writes.
void Outputs::KeepStrangersWithinBudget() {
  if (!IsOverBudget() || flushingOnThisThread == this) return;
  const std::lock_guard flushing(flushMutex_);
  if (!open_ || hook_ != nullptr || !IsOverBudget()) return;
  FlushLocked();
  if (hasBacklog_) reactor_.Wake();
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
    CountQueued(client, -costOf(messages));
    const Client carrier = carrierOf(client, client.GetTransport());
    Backlog& backlog = NewBacklog(carrier);
    backlog.Prepend(std::move(messages.front()));
    NoteCost(carrier, backlog);
  });
  for (auto entry = backlogs_.begin(); entry != backlogs_.end();) {
    const bool done = WriteBacklog(entry->first, entry->second);
    NoteCost(entry->first, entry->second);
    entry = done ? EraseBacklog(entry) : std::next(entry);
  }

  writing_.ForEachRun([&](const Client& client, std::span<QueuedMessage> messages) {
    CountQueued(client, -costOf(messages));
    WriteRun(carrierOf(client, client.GetTransport()), messages);
  });
  writing_.Clear();
  GiveUpLargestStrangers();
  if (hasBacklog_ == backlogs_.empty()) hasBacklog_ = !backlogs_.empty();
}

void Outputs::WriteRun(const Client& client, std::span<QueuedMessage> messages) {
  if (const auto entry = backlogs_.find(client); entry != backlogs_.end()) {
    return AppendToBacklog(client, entry->second, messages);
  }
  std::vector<Sent> unfinished;
  const Output::SendResult result = Write(client, messages, unfinished);
  if (!result.blocked) return;
  Backlog& backlog = NewBacklog(client);
  backlog.unfinished = std::move(unfinished);
  AppendToBacklog(client, backlog, messages.subspan(result.taken));
}

Outputs::Backlog& Outputs::NewBacklog(const Client& client) {
  const auto [entry, added] = backlogs_.try_emplace(client);
  if (added) entry->second.stranger = !client.IsVouchedFor();
  return entry->second;
}

/// A peer that lets more wait than its transport allows is given up, so that it cannot fill our memory by
/// asking and never reading; what waits for it goes at the next write.
void Outputs::AppendToBacklog(const Client& client, Backlog& backlog, std::span<QueuedMessage> messages) {
  backlog.Append(messages);
  NoteCost(client, backlog);
  const std::shared_ptr<Output> transport = client.GetTransport();
  if (transport && backlog.bytes > transport->GetMaxBacklog()) transport->Abandon();
}

/// Behind past the bound, and no longer once half of it is left. A trusted peer is read on: its owner
/// answers for it.
void Outputs::NoteCost(const Client& client, Backlog& backlog) {
  const std::size_t cost = backlog.GetCost();
  client.SetBacklogCost(cost);
  if (backlog.stranger) {
    const std::shared_ptr<Output> transport = client.GetTransport();
    const std::size_t counted = cost + (transport ? transport->GetHeldBytes() : 0);
    strangersCost_ = strangersCost_ - backlog.counted + counted;
    CountBacklogs(static_cast<std::int64_t>(counted) - static_cast<std::int64_t>(backlog.counted));
    backlog.counted = counted;
  }
  if (!backlog.behind && cost > StrangerBounds::kBehindBytes) {
    SetBehind(client, backlog, true);
  } else if (backlog.behind && cost <= StrangerBounds::kBehindBytes / 2) {
    SetBehind(client, backlog, false);
  }
}

void Outputs::SetBehind(const Client& client, Backlog& backlog, bool behind) {
  backlog.behind = behind;
  if (!backlog.stranger) return;
  if (const std::shared_ptr<Output> transport = client.GetTransport()) {
    transport->PauseReading(ReadPause::kOutput, behind);
  }
}

/// What waits for a stranger that is given up goes at once, and it stays behind, so that nothing more is
/// made for it before its loss is noticed. The largest of this engine's strangers is shown to the others,
/// whose flushes leave the largest of the process to the engine that holds it.
void Outputs::GiveUpLargestStrangers() {
  const auto countedOf = [](const auto& entry) { return entry.second.counted; };
  while (true) {
    const auto largest =
        strangersCost_ == 0 ? backlogs_.end() : std::ranges::max_element(backlogs_, {}, countedOf);
    const std::size_t cost = largest == backlogs_.end() ? 0 : countedOf(*largest);
    largestStranger_.store(cost, std::memory_order_relaxed);
    if (cost == 0 || !IsOverBudget()) return;
    // The only stranger of the process with a backlog.
    if (static_cast<std::int64_t>(cost) == joint_.backlogs.load(std::memory_order_relaxed)) return;
    if (WakeHolderOfMore(cost)) return;
    if (const std::shared_ptr<Output> transport = largest->first.GetTransport()) transport->Abandon();
    EraseBacklog(largest);
  }
}

bool Outputs::WakeHolderOfMore(std::size_t cost) const {
  const std::lock_guard lock(joint_.mutex);
  for (const Outputs* other : joint_.members) {
    if (other == this || other->largestStranger_.load(std::memory_order_relaxed) <= cost) continue;
    other->reactor_.Wake();
    return true;
  }
  return false;
}

Outputs::BacklogEntry Outputs::EraseBacklog(BacklogEntry entry) {
  strangersCost_ -= entry->second.counted;
  CountBacklogs(-static_cast<std::int64_t>(entry->second.counted));
  return backlogs_.erase(entry);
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
