/*
 * Tracks which peer masters have greeted and answered, sends them requests, and holds back
 * messages that must wait for them. A message waits for a meeting to end, for masters to be
 * learned, or for changes and rollbacks to finish; it then moves to `released_`. Nothing is
 * handled at that point: `HandleReleased` has to be called to pass the queue on. No lock is taken
 * here, and the end of a broadcast comes back through `Run`.
 */
#include "store/master_peers.h"

#include <algorithm>

#include <qz/node/multiplexer.h>

#include "engine/engine.h"
#include "node/library_node.h"
#include "node/node_pool_impl.h"

namespace QZ {

/// Follows one broadcast to its end, also when it reached nobody.
class MasterPeers::PendingResults final : public Results {
 public:
  PendingResults(MasterPeers& owner, std::function<void()> onEnd, AnswerHandler onAnswer)
      : Results(owner.node_),
        owner_(owner),
        engine_(owner.node_.GetImpl().GetEngine()),
        onEnd_(std::move(onEnd)),
        onAnswer_(std::move(onAnswer)) {}

  // The end of a broadcast is the destruction of its last reference, so no answers need counting.
  // The engine is checked before `owner_` is touched, since the owner may be gone once the engine
  // has stopped.
  ~PendingResults() override {
    // A stopped node gives its requests up on any thread, possibly after the owner has gone.
    if (onEnd_ && !engine_.IsStopped()) owner_.Run(onEnd_);
  }

  ResultCode OnBinary(const Binary& answer, Channel&) override {
    if (onAnswer_) onAnswer_(answer);
    return kOk;
  }

 private:
  MasterPeers& owner_;
  Engine& engine_;  ///< Kept alive by the base class.
  const std::function<void()> onEnd_;
  const AnswerHandler onAnswer_;
};

// Both messages are finished before connecting, so running out of memory leaves the pool unjoined.
ResultCode MasterPeers::Join(const std::string& poolName, StoreWriter& greeting, StoreWriter& farewell) {
  const std::optional<Binary> onConnection = greeting.Finish();
  const std::optional<Binary> onDisconnection = farewell.Finish();
  if (!onConnection || !onDisconnection) return kOutOfMemory;
  if (failed(node_.GetImpl().Connect(poolName, pool_))) return kFail;
  return pool_.GetImpl()->SetConnectionMessages(*onConnection, *onDisconnection);
}

// A peer can greet over several connections, and each greeting awaits an answer of its own.
void MasterPeers::OnGreeted(std::uint32_t position, const ChannelId& connection) {
  peers_[position].greetings.push_back(connection);
}

void MasterPeers::OnAnswered(std::uint32_t position) {
  ++peers_[position].answers;
  if (!IsMeeting()) Release(heldForMeeting_);
}

bool MasterPeers::OnLeft(std::uint32_t position, const ChannelId& connection) {
  Peer& peer = peers_[position];
  // Takes away one answer for each greeting lost, but never more than there are, as the count must
  // not go below zero. With greetings on two connections and one answer, losing one connection
  // leaves one greeting, no answer, and the meeting still open.
  peer.answers -= std::min(peer.answers, std::erase(peer.greetings, connection));
  // Read before the erasure below, which leaves `peer` dangling.
  const bool gone = peer.greetings.empty();
  if (gone) peers_.erase(position);
  // The peer that left may have been the last one that owed an answer.
  if (!IsMeeting()) Release(heldForMeeting_);
  return gone;
}

std::vector<std::uint32_t> MasterPeers::GreetedOver(const ChannelId& connection) const {
  std::vector<std::uint32_t> positions;
  for (const auto& [position, peer] : peers_) {
    if (std::ranges::count(peer.greetings, connection) > 0) positions.push_back(position);
  }
  return positions;
}

void MasterPeers::OnMastersLearned() { Release(untranslated_); }

bool MasterPeers::IsMeeting() const {
  return std::any_of(peers_.begin(), peers_.end(),
                     [](const auto& peer) { return peer.second.greetings.size() > peer.second.answers; });
}

void MasterPeers::Broadcast(StoreWriter& request, std::function<void()> onEnd, AnswerHandler onAnswer) {
  // Created before anything can fail: if nothing is sent, the multiplexer drops the last reference
  // on return and `onEnd` is still passed to `Run`.
  const Multiplexer multiplexer(new PendingResults(*this, std::move(onEnd), std::move(onAnswer)));
  const std::optional<Binary> bytes = request.Finish();
  if (bytes && Any() && pool_.GetImpl()) pool_.GetImpl()->Broadcast(*bytes, multiplexer);
}

void MasterPeers::Replicate(StoreWriter& request, std::uint64_t counter) {
  // Registered before sending, because without peers the broadcast ends at once, and its end
  // releases this counter.
  changes_.Register(counter);
  Broadcast(request, [this, counter] { changes_.Release(counter, released_); });
}

// When this gives true, the message has been stored with its channel and the caller must leave it
// alone; it comes back through `HandleReleased`.
bool MasterPeers::HoldWhileMeeting(const StoreRequest& request) {
  if (!IsMeeting()) return false;
  heldForMeeting_.push_back({request.bytes, request.channel});
  return true;
}

bool MasterPeers::HoldForRollbacks(const StoreRequest& request, std::uint64_t counter) {
  return Any() && rollbacks_.Hold(counter, request.bytes, request.channel);
}

bool MasterPeers::HoldForChanges(const StoreRequest& request, std::uint64_t counter) {
  return Any() && changes_.Hold(counter, request.bytes, request.channel);
}

bool MasterPeers::HoldReader(const StoreRequest& request, std::uint64_t counter) {
  // The second test runs only if the first did not hold the request, so it never waits in both
  // places.
  return HoldForRollbacks(request, counter) || HoldForChanges(request, counter);
}

// Appends in the order of arrival, behind what is already waiting to be handled.
void MasterPeers::Release(HeldMessages& messages) {
  std::move(messages.begin(), messages.end(), std::back_inserter(released_));
  messages.clear();
}

void MasterPeers::HandleReleased() {
  // Handling a message may release others and lead back here. The inner call returns at once, and
  // the outer loop handles the new ones in turn, which keeps their order and the stack shallow.
  if (std::exchange(busy_, true)) return;
  while (!released_.empty()) {
    // Taken out of the queue first, since the handler may add to it.
    const HeldMessage message = std::move(released_.front());
    released_.pop_front();
    handle_(message.bytes, message.channel);
  }
  busy_ = false;
}

}  // namespace QZ
