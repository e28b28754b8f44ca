#include "transport/peer_address.h"

#include <qz/core/json/jostream.h>

#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr std::string_view kOwnSchemes = "qz+";
constexpr std::string_view kContextScheme = "qz+ctx://";
constexpr std::string_view kShmScheme = "qz+shm://";
constexpr std::string_view kSslScheme = "qz+ssl://";

template <class Address, class Number>
std::unique_ptr<PeerAddress> parseNumbered(std::string_view text) {
  const std::optional<Number> number = readLeadingNumber<Number>(text);
  return number ? std::make_unique<Address>(*number) : nullptr;
}

std::unique_ptr<PeerAddress> parseHostAndPort(std::string_view text, bool ssl) {
  const std::string_view host = takeField(text, ":");
  const std::optional<uint16_t> port = readLeadingNumber<uint16_t>(text);
  return port ? std::make_unique<SocketAddress>(std::string(host), *port, ssl) : nullptr;
}

JSON::JOStream& addType(JSON::JOStream& json, const PeerAddress& address) {
  return json.Add("type", static_cast<uint8_t>(address.GetKind()));
}

}  // namespace

std::unique_ptr<PeerAddress> PeerAddress::Parse(std::string_view url) {
  if (takePrefix(url, kContextScheme)) return parseNumbered<ContextAddress, uint64_t>(url);
  if (takePrefix(url, kShmScheme)) return parseNumbered<ShmAddress, uint32_t>(url);
  if (takePrefix(url, kSslScheme)) return parseHostAndPort(url, true);
  if (url.starts_with(kOwnSchemes)) return nullptr;
  if (url.starts_with("ws://") || url.starts_with("wss://"))
    return std::make_unique<WebSocketAddress>(std::string(url));
  return parseHostAndPort(url, false);
}

void ContextAddress::Serialize(JSON::JOStream& json) const { addType(json, *this); }

std::string ContextAddress::GetUrl() const { return std::string(kContextScheme) + std::to_string(contextId); }

void ShmAddress::Serialize(JSON::JOStream& json) const { addType(json, *this).Add("shm", seed); }

std::string ShmAddress::GetUrl() const { return std::string(kShmScheme) + std::to_string(seed); }

void SocketAddress::Serialize(JSON::JOStream& json) const {
  addType(json, *this).Add("ip", ip).Add("port", port);
  if (ssl) json.Add("ssl", true);
}

std::string SocketAddress::GetUrl() const {
  return std::string(ssl ? kSslScheme : "") + (ip.empty() ? "localhost" : ip) + ":" + std::to_string(port);
}

void WebSocketAddress::Serialize(JSON::JOStream& json) const {
  addType(json, *this);
  if (!url.empty()) json.Add("url", url);
}

}  // namespace QZ
