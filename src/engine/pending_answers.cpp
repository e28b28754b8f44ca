#include "engine/pending_answers.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace QZ {

std::optional<std::uint32_t> PendingAnswers::Add(std::shared_ptr<RequestTarget> target, Results* results) {
  PendingAnswer entry{std::move(target), ResultsRef(results)};
  const std::lock_guard lock(mutex_);
  if (entries_.size() == kNumberCount) return std::nullopt;
  while (true) {
    const std::uint32_t number = std::exchange(next_, (next_ + 1) % kNumberCount);
    if (entries_.contains(number)) continue;
    if (spare_.empty()) {
      entries_.emplace(number, std::move(entry));
    } else {
      spare_.key() = number;
      spare_.mapped() = std::move(entry);
      entries_.insert(std::move(spare_));
    }
    return number;
  }
}

void PendingAnswers::AddWaiter(std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  if (const auto entry = entries_.find(number); entry != entries_.end()) ++entry->second.waiting;
}

void PendingAnswers::Complete(std::uint32_t number) {
  // Released after the lock; the emptied node serves the next request.
  PendingAnswer ended;
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(number);
  if (entry == entries_.end() || --entry->second.waiting != 0) return;
  decltype(entries_)::node_type node = entries_.extract(entry);
  ended = std::move(node.mapped());
  node.mapped().waiting = 1;
  if (spare_.empty()) spare_ = std::move(node);
}

ResultsRef PendingAnswers::Find(std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(number);
  return entry != entries_.end() ? entry->second.results : ResultsRef();
}

ResultCode PendingAnswers::DeliverText(std::uint32_t number, const StringView& answer, Channel& channel) {
  const ResultsRef results = Find(number);
  return results ? results->OnText(answer, channel) : kNothingDone;
}

ResultCode PendingAnswers::DeliverBinary(std::uint32_t number, const Binary& answer, Channel& channel) {
  const ResultsRef results = Find(number);
  return results ? results->OnBinary(answer, channel) : kNothingDone;
}

/// Targets have locks of their own, so they are asked with none of ours held.
template <class Predicate>
void PendingAnswers::RemoveIf(Predicate matches) {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<RequestTarget>>> candidates;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [number, entry] : entries_) candidates.emplace_back(number, entry.target);
  }
  std::erase_if(candidates, [&](const auto& candidate) { return !matches(*candidate.second); });
  std::sort(candidates.begin(), candidates.end());

  for (const auto& [number, target] : candidates) {
    decltype(entries_)::node_type ended;
    const std::lock_guard lock(mutex_);
    const auto entry = entries_.find(number);
    if (entry != entries_.end() && entry->second.target == target) ended = entries_.extract(entry);
  }
}

void PendingAnswers::RemoveByClient(const Client& client) {
  RemoveIf([&](const RequestTarget& target) { return target.IsBoundTo(client); });
}

void PendingAnswers::Abandon(const RequestTarget& target, std::uint32_t number) {
  decltype(entries_)::node_type ended;
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(number);
  if (entry == entries_.end() || entry->second.target.get() != &target) return;
  AnswerHolder::Of(*entry->second.results.Get()).MarkUndelivered();
  ended = entries_.extract(entry);
}

void PendingAnswers::RemoveByTarget(const RequestTarget& target) {
  RemoveIf([&](const RequestTarget& candidate) { return &candidate == &target; });
}

void PendingAnswers::Clear() {
  RemoveIf([](const RequestTarget&) { return true; });
}

}  // namespace QZ
