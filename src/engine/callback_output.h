#pragma once

#include "engine/client.h"
#include "engine/output.h"

namespace QZ {

/// The transport of a peer that is reached through another: its messages travel, in order with that peer's
/// own, on the connection of `carrier`.
class CallbackOutput final : public Output {
 public:
  explicit CallbackOutput(Client carrier) : carrier_(std::move(carrier)) {}

  const Client* GetCarrier() const override { return &carrier_; }
  SendResult Send(std::span<QueuedMessage> messages) override { return {.taken = messages.size()}; }

 private:
  const Client carrier_;
};

}  // namespace QZ
