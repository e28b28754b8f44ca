/*
 * A send locks the weakly held engine, checks it against the caller's and hands it the message
 * together with the one client bound here.
 */
#include "engine/request_target.h"

#include <utility>

#include "engine/engine.h"

namespace QZ {
namespace {

class ClientTarget final : public RequestTarget {
 public:
  ClientTarget(Engine& engine, Client client)
      : engine_(engine.weak_from_this()), client_(std::move(client)) {}

  bool Send(std::uint64_t header, const Binary& payload, const Engine* from,
            const TraceContext& trace) override {
    const std::shared_ptr<Engine> engine = engine_.lock();
    // `lock` gives null once the engine is gone. A null `from` skips the comparison; any other
    // engine is refused before anything is sent.
    if (!engine || (from != nullptr && from != engine.get())) return false;
    return succeeded(engine->Send(client_, header, payload, trace));
  }

  bool IsBoundTo(const Client& client) const override { return client == client_; }

 private:
  const std::weak_ptr<Engine> engine_;
  const Client client_;
};

}  // namespace

std::shared_ptr<RequestTarget> makeRequestTarget(Engine& engine, Client client) {
  return std::make_shared<ClientTarget>(engine, std::move(client));
}

}  // namespace QZ
