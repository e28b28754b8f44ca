#pragma once

#include <memory>
#include <mutex>

#include "engine/client.h"
#include "engine/output.h"

namespace QZ {

class Engine;

/// One direction between two engines of a process: messages move into the other engine's input as they are,
/// without framing or copying. The connection is lost when the other side closes its record, which is after
/// its last flush.
class SharedBufferOutput final : public Output {
 public:
  /// What is sent from now on reaches `target` as coming from `targetClient`, whose transport is the other
  /// direction.
  void Attach(Engine& target, Client targetClient);

  SendResult Send(std::span<QueuedMessage> messages) override;
  Reception Receive(std::vector<QueuedMessage>& messages, bool ready, double now) override;
  void Close() override;
  void AttachToSet(const Watch& watch) override;
  bool IsLocal() const override { return true; }

 private:
  struct Target {
    std::weak_ptr<Engine> engine;
    Client client;
  };

  std::shared_ptr<const Target> GetTarget();
  void OnOtherSideClosed();

  std::mutex mutex_;
  std::shared_ptr<const Target> target_;
  Watch watch_;
};

}  // namespace QZ
