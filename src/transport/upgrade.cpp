#include "transport/upgrade.h"

#include <fmt/core.h>

#include <array>

#include <qz/core/binary.h>
#include <qz/core/random.h>

#include "core/ascii.h"
#include "transport/http_head.h"
#include "transport/sha1.h"
#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kKeyBytes = 16;
constexpr size_t kKeyLength = 24;
constexpr int kSwitchingProtocols = 101;

struct DeflateOffer {
  std::string_view name;  ///< Empty when the offer is for something else.
  int clientWindowBits = 0;
  int serverWindowBits = 0;
  bool clientNoContextTakeover = false;
  bool serverNoContextTakeover = false;
};

/// Only a client's first offer is considered.
DeflateOffer readFirstOffer(std::string_view offers) {
  DeflateOffer offer;
  for (std::string_view tokens = takeField(offers, ","); !tokens.empty();) {
    std::string_view token = trimBlanks(takeField(tokens, ";"));
    if (token == "permessage-deflate" || token == "x-webkit-deflate-frame") {
      offer.name = token;
    } else if (takePrefix(token, "client_max_window_bits=")) {
      offer.clientWindowBits = readIntOrZero(token);
    } else if (takePrefix(token, "server_max_window_bits=")) {
      offer.serverWindowBits = readIntOrZero(token);
    } else if (token == "client_no_context_takeover") {
      offer.clientNoContextTakeover = true;
    } else if (token == "server_no_context_takeover") {
      offer.serverNoContextTakeover = true;
    }
  }
  return offer;
}

std::string makeExtensionLine(const DeflateOffer& offer) {
  std::string line = fmt::format("Sec-WebSocket-Extensions: {}", offer.name);
  if (offer.clientWindowBits != 0) line += fmt::format("; client_max_window_bits={}", offer.clientWindowBits);
  if (offer.serverWindowBits != 0) line += fmt::format("; server_max_window_bits={}", offer.serverWindowBits);
  if (offer.clientNoContextTakeover) line += "; client_no_context_takeover";
  if (offer.serverNoContextTakeover) line += "; server_no_context_takeover";
  return line += kEndOfLine;
}

/// An offer that zlib cannot honour is passed over in silence, which leaves the connection uncompressed.
void acceptOffer(const DeflateOffer& offer, Upgrade& upgrade) {
  if (offer.name.empty()) return;
  auto deflater = Deflater::InitDeflate(offer.serverWindowBits, offer.serverNoContextTakeover);
  auto inflater = Inflater::InitInflate(offer.clientWindowBits);
  if (!deflater || !inflater) return;
  upgrade.deflater = std::move(deflater);
  upgrade.inflater = std::move(inflater);
  upgrade.answer += makeExtensionLine(offer);
}

std::string makeAcceptValue(std::string_view key) {
  const auto digest = sha1(std::string(key) += kAcceptSuffix);
  return Binary::ToBase64(digest.data(), digest.size());
}

std::string makeKey() {
  std::array<uint8_t, kKeyBytes> bytes{};
  uint32_t state = generateSeed(&bytes);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(safeRand(state) % 255);
  return Binary::ToBase64(bytes.data(), bytes.size());
}

}  // namespace

std::optional<Upgrade> answerUpgradeRequest(std::string_view request) {
  const std::string_view key = getHeaderValue(request, "Sec-WebSocket-Key: ").value_or("");
  if (key.size() != kKeyLength) return std::nullopt;

  Upgrade upgrade;
  upgrade.forwardedHost = getHeaderValue(request, "X-Forwarded-Host: ").value_or("");
  upgrade.answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  upgrade.answer.append(makeAcceptValue(key)).append(kEndOfLine);
  acceptOffer(readFirstOffer(getHeaderValue(request, "Sec-WebSocket-Extensions: ").value_or("")), upgrade);
  upgrade.answer += kEndOfLine;
  return upgrade;
}

std::string makeUpgradeRequest(std::string_view host, unsigned port, std::string_view path,
                               std::string_view extraHeaders) {
  std::string request = fmt::format("GET {} HTTP/1.1\r\n", path);
  if (!getHeaderValue(extraHeaders, "Host:")) request += fmt::format("Host: {}:{}\r\n", host, port);
  request += extraHeaders;
  request += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  return request + makeKey() + "\r\n\r\n";
}

bool isUpgradeAccepted(std::string_view answer) {
  const std::string_view connection = getHeaderValue(answer, "Connection: ").value_or("");
  return getHttpStatus(answer) == kSwitchingProtocols && startsWithIgnoringCase(connection, "Upgrade");
}

}  // namespace QZ
