/*
 * Describes a listening endpoint to the hypervisor as JSON and as a url. Both methods visit the
 * variant and let overloading pick the helper for the alternative held, so a new alternative needs
 * an addMembers and a urlOf, or the visits do not compile.
 */
#include "transport/listen_endpoint.h"

#include <qz/core/json/jostream.h>

namespace QZ {
namespace {

// A context is declared by its type alone.
void addMembers(JSON::JOStream&, const ContextListen&) {}

void addMembers(JSON::JOStream& json, const ShmListen& listen) { json.Add("shm", listen.seed); }

void addMembers(JSON::JOStream& json, const SocketListen& listen) {
  json.Add("port", listen.port).Add("ssl", listen.ssl);
}

void addMembers(JSON::JOStream& json, const WebSocketListen& listen) {
  json.Add("port", listen.port).Add("ssl", listen.ssl);
  json.Add("url", listen.url).Add("noSelfConnect", listen.noSelfConnect);
}

std::string urlOf(const ContextListen& listen) { return ContextAddress(listen.contextId).GetUrl(); }

std::string urlOf(const ShmListen& listen) { return ShmAddress(listen.seed).GetUrl(); }

std::string urlOf(const SocketListen& listen) { return SocketAddress({}, listen.port, listen.ssl).GetUrl(); }

std::string urlOf(const WebSocketListen& listen) {
  if (!listen.url.empty()) return listen.url;
  return (listen.ssl ? "wss://localhost:" : "ws://localhost:") + std::to_string(listen.port);
}

}  // namespace

void ListenEndpoint::Serialize(JSON::JOStream& json) const {
  // The kind is the index in the variant, so a SocketListen writes 2. Reordering the alternatives
  // would change what is sent.
  json.Add("type", static_cast<uint8_t>(GetKind()));
  std::visit([&json](const auto& listen) { addMembers(json, listen); }, value_);
}

std::string ListenEndpoint::GetUrl() const {
  return std::visit([](const auto& listen) { return urlOf(listen); }, value_);
}

}  // namespace QZ
