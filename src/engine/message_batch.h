#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "engine/client.h"
#include "engine/queued_message.h"

namespace QZ {

/// Messages in order, grouped into runs of one client. Threads hand each other whole batches by swapping, so
/// a message in a stream costs neither an allocation nor a count on its client's record.
struct MessageBatch {
  static constexpr std::size_t kUsualCapacity = 256;

  struct Run {
    Client client;
    std::size_t count = 0;
  };

  bool Empty() const { return messages.empty(); }

  /// Moves from `more`, which is not empty.
  void Append(const Client& client, std::span<QueuedMessage> more) {
    if (runs.empty() || runs.back().client != client) runs.push_back({client});
    runs.back().count += more.size();
    for (QueuedMessage& message : more) messages.push_back(std::move(message));
  }

  /// Calls `visit(client, messages)` for each run.
  template <class Visitor>
  void ForEachRun(Visitor visit) {
    QueuedMessage* first = messages.data();
    for (const Run& run : runs) {
      visit(run.client, std::span(first, run.count));
      first += run.count;
    }
  }

  /// Keeps the memory for the next batch.
  void Clear() {
    messages.clear();
    runs.clear();
  }

  /// Whether a burst has made the batch grow.
  bool IsLarge() const { return messages.capacity() > kUsualCapacity; }
  /// Gives back the memory of a large batch, if it is empty.
  void Trim() {
    if (Empty() && IsLarge()) *this = {};
  }

  std::vector<Run> runs;
  std::vector<QueuedMessage> messages;
};

}  // namespace QZ
