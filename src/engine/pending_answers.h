#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/answer_holder.h"
#include "engine/request_target.h"
#include "engine/waiting.h"

namespace QZ {

/// The requests of an engine that have not ended, by number. Thread-safe; a `Results` is never called or
/// released under the lock.
class PendingAnswers {
 public:
  /// Numbers run from 0 to one below this, and then start again.
  static constexpr std::uint32_t kNumberCount = 0xFFFFFF;

  explicit PendingAnswers(std::uint32_t firstNumber = 0) : next_(firstNumber) {}

  /// The next number that is not in use; nothing when all are.
  std::optional<std::uint32_t> Add(std::shared_ptr<RequestTarget> target, Results* results);
  /// One more exchange runs under the number.
  void AddWaiter(std::uint32_t number);
  /// One exchange under the number has ended; the last one ends the request.
  void Complete(std::uint32_t number);

  /// Pass an answer to the request's `Results`; `kNothingDone` when the number is not in use.
  ResultCode DeliverText(std::uint32_t number, const StringView& answer, Channel& channel);
  ResultCode DeliverBinary(std::uint32_t number, const Binary& answer, Channel& channel);

  // These end requests as if their ends had come.
  void RemoveByClient(const Client& client);
  /// The request of that number to `target`, which never left and never will; its `Results` is told so.
  void Abandon(const RequestTarget& target, std::uint32_t number);
  void RemoveByTarget(const RequestTarget& target);
  void Clear();

 private:
  struct PendingAnswer {
    std::shared_ptr<RequestTarget> target;
    ResultsRef results;
    std::uint32_t waiting = 1;
  };

  ResultsRef Find(std::uint32_t number);
  template <class Predicate>
  void RemoveIf(Predicate matches);

  BriefMutex mutex_;
  std::unordered_map<std::uint32_t, PendingAnswer> entries_;
  /// The node of the request that ended last, empty, for the next one: requests are mostly added on one
  /// thread and ended on another, which would otherwise free what the first allocates, every time.
  decltype(entries_)::node_type spare_;
  std::uint32_t next_;
};

}  // namespace QZ
