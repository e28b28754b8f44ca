#include "hypervisor/pools/pending_request_table.h"

#include <algorithm>
#include <limits>

#include "hypervisor/graph/graph_node.h"

namespace QZ {
namespace {

template <typename Requests>
auto listRequestsOf(Requests& requests, const GraphNode& requester) {
  constexpr int32_t kLowestId = std::numeric_limits<int32_t>::min();
  auto entry = requests.lower_bound({requester.GetNumber(), kLowestId, 0});
  std::vector<decltype(&entry->second)> found;
  for (; entry != requests.end() && entry->second.requester == &requester; ++entry)
    found.push_back(&entry->second);
  std::ranges::sort(found, {},
                    [](const PendingRequest* request) { return std::tie(request->pool, request->number); });
  return found;
}

}  // namespace

void PendingRequestTable::Add(PendingRequest request) {
  request.number = ++lastNumber_;
  const Key key{request.requester->GetNumber(), request.criterion.GetUniqueId(), request.number};
  requests_.emplace(key, std::move(request));
}

void PendingRequestTable::Remove(const PendingRequest& request) {
  if (request.queued) {
    const auto queue = queues_.find(request.pool);
    queue->second.byAge.erase(request.number);
    queue->second.byIdentifier.erase({request.criterion.GetName(), request.number});
    if (queue->second.byAge.empty()) queues_.erase(queue);
    --queuedCount_;
  }
  requests_.erase({request.requester->GetNumber(), request.criterion.GetUniqueId(), request.number});
}

bool PendingRequestTable::Enqueue(PendingRequest& request) {
  if (request.queued) return false;
  request.queued = true;
  Queue& queue = queues_[request.pool];
  queue.byAge[request.number] = &request;
  queue.byIdentifier[{request.criterion.GetName(), request.number}] = &request;
  ++queuedCount_;
  return true;
}

std::vector<PendingRequest*> PendingRequestTable::Find(const GraphNode& requester, std::string_view pool,
                                                       int32_t criterionId) {
  std::vector<PendingRequest*> found;
  for (auto entry = requests_.lower_bound({requester.GetNumber(), criterionId, 0}); entry != requests_.end();
       ++entry) {
    PendingRequest& request = entry->second;
    if (request.requester != &requester || request.criterion.GetUniqueId() != criterionId) break;
    if (request.pool == pool) found.push_back(&request);
  }
  return found;
}

std::vector<PendingRequest*> PendingRequestTable::OfRequester(const GraphNode& requester) {
  return listRequestsOf(requests_, requester);
}

std::vector<const PendingRequest*> PendingRequestTable::OfRequester(const GraphNode& requester) const {
  return listRequestsOf(requests_, requester);
}

std::vector<PendingRequest*> PendingRequestTable::All() {
  std::vector<PendingRequest*> all;
  all.reserve(requests_.size());
  for (auto& [key, request] : requests_) all.push_back(&request);
  std::ranges::sort(all, {}, &PendingRequest::number);
  return all;
}

PendingRequest* PendingRequestTable::NextQueued(std::string_view pool, uint64_t after) const {
  const auto queue = queues_.find(pool);
  if (queue == queues_.end()) return nullptr;
  const auto next = queue->second.byAge.upper_bound(after);
  return next == queue->second.byAge.end() ? nullptr : next->second;
}

PendingRequest* PendingRequestTable::NextQueuedFor(std::string_view pool, const std::string& identifier,
                                                   uint64_t after) const {
  const auto queue = queues_.find(pool);
  if (queue == queues_.end()) return nullptr;
  const auto next = queue->second.byIdentifier.upper_bound({identifier, after});
  return next != queue->second.byIdentifier.end() && next->first.first == identifier ? next->second : nullptr;
}

int32_t PendingRequestTable::CountQueued(std::string_view pool) const {
  const auto queue = queues_.find(pool);
  return queue == queues_.end() ? 0 : static_cast<int32_t>(queue->second.byAge.size());
}

std::map<std::string, int32_t> PendingRequestTable::CountQueuedPerPool() const {
  std::map<std::string, int32_t> counts;
  for (const auto& [pool, queue] : queues_) counts[pool] = static_cast<int32_t>(queue.byAge.size());
  return counts;
}

}  // namespace QZ
