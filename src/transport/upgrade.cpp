#include "transport/upgrade.h"

#include <fmt/core.h>

#include <algorithm>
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

/// The window that we ask a client to compress with when it lets us choose: its inflater then keeps 12 KiB
/// between messages rather than 40, and the messages of a page compress nearly as well.
constexpr int kChosenClientWindowBits = 12;
constexpr int kMinWindowBits = 8;
constexpr int kMaxWindowBits = 15;

struct DeflateOffer {
  std::string_view name;  ///< Empty when the offer is for something else.
  /// Set when the client lets us choose its window, up to the bits that it may give, 0 for any.
  bool clientWindowOffered = false;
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
    } else if (token == "client_max_window_bits") {
      offer.clientWindowOffered = true;
    } else if (takePrefix(token, "client_max_window_bits=")) {
      offer.clientWindowOffered = true;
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

/// What we answer the offer with. The server may always ask for no context takeover of its own, which
/// saves a deflate state for each connection; the older extension has no word for it.
DeflateOffer agreeTo(DeflateOffer offer) {
  if (offer.name == "permessage-deflate") offer.serverNoContextTakeover = true;
  if (offer.clientWindowOffered) {
    const bool bounded = offer.clientWindowBits >= kMinWindowBits && offer.clientWindowBits <= kMaxWindowBits;
    offer.clientWindowBits =
        bounded ? std::min(offer.clientWindowBits, kChosenClientWindowBits) : kChosenClientWindowBits;
  }
  return offer;
}

std::string makeExtensionLine(const DeflateOffer& agreed) {
  std::string line = fmt::format("Sec-WebSocket-Extensions: {}", agreed.name);
  if (agreed.clientWindowBits != 0)
    line += fmt::format("; client_max_window_bits={}", agreed.clientWindowBits);
  if (agreed.serverWindowBits != 0)
    line += fmt::format("; server_max_window_bits={}", agreed.serverWindowBits);
  if (agreed.clientNoContextTakeover) line += "; client_no_context_takeover";
  if (agreed.serverNoContextTakeover) line += "; server_no_context_takeover";
  return line += kEndOfLine;
}

/// An offer that zlib cannot honour, or whose state the connection may not keep, is passed over in silence,
/// which leaves the connection uncompressed.
void acceptOffer(const DeflateOffer& offer, const CompressionCheck& mayCompress, Upgrade& upgrade) {
  if (offer.name.empty()) return;
  const DeflateOffer agreed = agreeTo(offer);
  const InflateTerms inflation{.windowBits = agreed.clientWindowBits,
                               .noContextTakeover = agreed.clientNoContextTakeover};
  auto deflater = Deflater::InitDeflate(agreed.serverWindowBits, /*noContextTakeover=*/true);
  if (!deflater) return;
  if (mayCompress && !mayCompress(inflation.GetStateBytes())) return;
  upgrade.deflater = std::move(deflater);
  upgrade.inflation = inflation;
  upgrade.answer += makeExtensionLine(agreed);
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

std::optional<Upgrade> answerUpgradeRequest(std::string_view request, const CompressionCheck& mayCompress) {
  const std::string_view key = getHeaderValue(request, "Sec-WebSocket-Key: ").value_or("");
  if (key.size() != kKeyLength) return std::nullopt;

  Upgrade upgrade;
  upgrade.forwardedHost = getHeaderValue(request, "X-Forwarded-Host: ").value_or("");
  upgrade.answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  upgrade.answer.append(makeAcceptValue(key)).append(kEndOfLine);
  acceptOffer(readFirstOffer(getHeaderValue(request, "Sec-WebSocket-Extensions: ").value_or("")), mayCompress,
              upgrade);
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
