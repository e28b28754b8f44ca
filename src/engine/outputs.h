#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/message_batch.h"
#include "engine/output.h"
#include "engine/waiting.h"
#include "engine/write_hook.h"
#include "transport/stranger_bounds.h"

namespace QZ {

class Reactor;
class TrafficRecorder;

/// The outgoing queue of an engine. Any thread appends; a flush hands the messages to their transports, each
/// run of one client in one call and all runs in the order queued. What a blocked client cannot take waits
/// in a backlog of its own and holds up nobody else.
///
/// Flushing is the I/O thread's job, but a thread that is about to wait anyway may do it (`FlushIfLight`),
/// which saves a hand-over on every request and every answer; and a thread that queues a large message
/// outside handlers does it when nobody else is at it, which saves moving the message between cores.
class Outputs {
  // Beyond these, writing takes longer than handing the work to the I/O thread.
  static constexpr std::size_t kLightMessages = 32;
  static constexpr std::size_t kLightBytes = 64 * 1024;
  /// A message from this size on is written by the thread that queues it, when no other write is under way:
  /// its bytes still lie in that core's caches, out of which the I/O thread would fetch them line by line.
  static constexpr std::size_t kOwnWriteBytes = 256 * 1024;

 public:
  /// What may wait for all strangers of the process together, all engines' outputs together, counted as
  /// above: queued, in backlogs, and held by their transports. Whenever a flush finds it passed, the stranger
  /// of the process for which most waits is given up, until what waits fits again: asking and never reading,
  /// strangers cannot hold much more of our memory than this between them, however many they are and however
  /// many engines they reach. A stranger that is the only one of the process with a backlog is left to its
  /// own bounds, so that one honest peer fed a large message is served however large.
  static constexpr std::size_t kStrangersCost = StrangerBounds::kStrangersWaitingOutput;

  /// What a handler queues leaves no later than this after it is queued, however long the handler runs:
  /// the I/O thread sleeps no longer than this after it has handed input over, and a handler that queues
  /// later has the reactor woken in time. About what waking a thread costs, waker and sleeper together, on
  /// a virtual machine.
  static constexpr std::chrono::microseconds kHandlerGrace{50};

  /// What the calling thread, which holds no library lock meanwhile, queues during this scope it flushes at
  /// the end, which saves a hand-over.
  class FlushScope {
   public:
    enum class Kind {
      /// A thread that sends and then waits: what it queues does not wake the I/O thread.
      kBeforeWaiting,
      /// A thread that runs handlers: what they queue wakes the I/O thread only if they take longer than a
      /// wake-up would, or if it is too much to flush on the way.
      kAfterHandlers,
    };

    FlushScope(Outputs& outputs, Kind kind);
    FlushScope(const FlushScope&) = delete;
    FlushScope& operator=(const FlushScope&) = delete;
    ~FlushScope();

   private:
    Outputs& outputs_;
    /// This thread's promise of that kind.
    const Outputs*& promise_;
    const Outputs* const outer_;
  };

  /// Messages for a hypervisor are held back while `hold` is set. `reactor` must outlive this.
  Outputs(Reactor& reactor, bool hold);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  void Push(const Client& client, QueuedMessage message);
  /// Ahead of everything that has not been started, and never held back.
  void PushFront(const Client& client, QueuedMessage message);
  void Hold();
  /// Appends the held messages and stops holding.
  void Release();

  /// Flushes on the calling thread, which holds no library lock, unless there is much to write, another
  /// thread is at it or a write hook wants the I/O thread.
  void FlushIfLight();

  // For the I/O thread.

  /// Flushing begins. Both observers are optional and outlive `Close`.
  void Open(const WriteHook* hook, TrafficRecorder* recorder);
  /// Flushing ends, and what is still queued is dropped.
  void Close();
  /// Identifies the present batch of queued messages; 0 while there is none.
  std::uint64_t GetQueuedBatch() const { return queuedBatch_; }
  bool HasBacklog() const { return hasBacklog_; }
  bool HasBacklog(const Client& client);
  /// What waits for the client's connection: queued, or in its backlog as the last flush left it. Any
  /// thread; takes no lock.
  static std::size_t GetWaitingCost(const Client& client);
  /// Of that, what waits in the backlog because the transport could take no more.
  static std::size_t GetBacklogCost(const Client& client);
  /// While what waits for strangers together passes `kStrangersCost`, flushes on the calling thread, which
  /// holds no library lock and waits for the flush under way if need be; the flush gives strangers up, or
  /// has the engine that holds the largest give it up. For a thread that is about to make more for a
  /// stranger.
  void KeepStrangersWithinBudget();
  /// Writes the backlogs, then what is queued.
  void Flush();
  /// Gives back the memory that a burst has left.
  void Trim();

 private:
  /// A message that a transport has taken, as the observers will hear of it.
  struct Sent {
    std::uint64_t header;
    Binary payload;
    std::size_t transformedSize;
  };

  /// What waits for the strangers of all outputs of the process, and those outputs.
  struct Joint;
  static Joint& GetJoint();

  struct Backlog {
    std::deque<std::vector<QueuedMessage>> chunks;
    std::size_t takenFromFirst = 0;
    std::vector<Sent> unfinished;
    /// Those of the payloads that the transport has not taken.
    std::size_t bytes = 0;
    std::size_t messages = 0;
    /// Through a WebSocket listener; counts towards `kStrangersCost`, with what its transport holds.
    bool stranger = false;
    /// What it added to `strangersCost_` when last looked at.
    std::size_t counted = 0;
    /// More than `StrangerBounds::kBehindBytes` waited when it was last looked at, and not yet less than half
    /// that since.
    bool behind = false;

    /// What it holds of our memory.
    std::size_t GetCost() const { return bytes + messages * kQueuedMessageOverhead; }

    void Append(std::span<QueuedMessage> messages);
    void Prepend(QueuedMessage message);
  };

  /// Under `mutex_`, before messages are added. True when they begin a batch.
  bool BeginBatch();
  /// Under `mutex_`.
  bool IsLight() const { return ready_.messages.size() <= kLightMessages && readyBytes_ <= kLightBytes; }
  /// Ends this thread's promise to flush.
  void FinishOwnFlush();
  /// Flushes on the calling thread unless another write is under way. True when it did.
  bool FlushOwnLarge();
  bool IsOverBudget() const;
  void FlushLocked();
  void FlushQueued();
  void WriteRun(const Client& client, std::span<QueuedMessage> messages);
  Backlog& NewBacklog(const Client& client);
  void AppendToBacklog(const Client& client, Backlog& backlog, std::span<QueuedMessage> messages);
  bool WriteBacklog(const Client& client, Backlog& backlog);
  /// After the backlog has changed: updates the counts and whether it is behind.
  void NoteCost(const Client& client, Backlog& backlog);
  void SetBehind(const Client& client, Backlog& backlog, bool behind);
  using BacklogEntry = std::unordered_map<Client, Backlog>::iterator;
  /// Returns the next.
  BacklogEntry EraseBacklog(BacklogEntry entry);
  /// Gives up strangers, those for which most waits first, until `kStrangersCost` holds; when the largest of
  /// the process is another's, wakes that one's I/O thread to give it up.
  void GiveUpLargestStrangers();
  /// Wakes the I/O thread of other outputs whose largest stranger has more waiting than `cost`, if any.
  bool WakeHolderOfMore(std::size_t cost) const;
  Output::SendResult Write(const Client& client, std::span<QueuedMessage> messages,
                           std::vector<Sent>& unfinished);
  void NotifySent(const Client& client, const Sent& sent) const;

  Reactor& reactor_;
  Joint& joint_;

  alignas(kCacheLineSize) BriefMutex mutex_;
  MessageBatch ready_;
  std::size_t readyBytes_ = 0;
  std::uint64_t lastBatch_ = 0;
  MessageBatch first_;  ///< The last goes first.
  MessageBatch held_;
  bool hold_;

  alignas(kCacheLineSize) std::atomic<std::uint64_t> queuedBatch_ = 0;
  std::atomic<bool> hasBacklog_ = false;
  /// What the backlog of this engine's stranger that most waits for held after the last flush.
  std::atomic<std::size_t> largestStranger_ = 0;
  /// What is queued for strangers and not handed on yet.
  std::atomic<std::int64_t> queuedForStrangers_ = 0;

  /// Held by whoever flushes, for what follows.
  alignas(kCacheLineSize) std::mutex flushMutex_;
  bool open_ = false;
  const WriteHook* hook_ = nullptr;
  TrafficRecorder* recorder_ = nullptr;
  MessageBatch writing_;
  std::unordered_map<Client, Backlog> backlogs_;
  /// What waits in the backlogs of strangers.
  std::size_t strangersCost_ = 0;
  /// Counts what is queued for a client or handed on from the queue.
  void CountQueued(const Client& client, std::int64_t cost);
  /// Adds to what waits for strangers in backlogs.
  void CountBacklogs(std::int64_t cost);
};

}  // namespace QZ
