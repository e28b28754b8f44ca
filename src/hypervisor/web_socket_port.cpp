#include "hypervisor/web_socket_port.h"

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/framing.h"
#include "engine/port_search.h"
#include "engine/socket_listener.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

constexpr const char* kDefaultPort = "2097";

std::string rangeToTry(const HypervisorSettingsImpl& settings) {
  if (settings.webSocketPort != HypervisorSettingsImpl::kNoPort)
    return std::to_string(settings.webSocketPort);
  return settings.webSocketRange.empty() ? kDefaultPort : settings.webSocketRange;
}

/// Why the connection of a peer that has sent `error` is closed, as an operator reads it.
std::string describeRefusal(FrameError error) {
  constexpr std::string_view kClosed = "The hypervisor closed a websocket connection ";
  switch (error) {
    case FrameError::kTooLarge:
      return std::string(MessageRouter::kOversizedReport);
    case FrameError::kNotNegotiated:
      return std::string(kClosed) + "that sent a compressed message without having agreed to compression";
    case FrameError::kInflateFailed:
      return std::string(kClosed) + "that sent a compressed message that does not inflate";
    case FrameError::kInvalidText:
      return std::string(kClosed) + "that sent a text that is not UTF-8";
    default:
      return std::string(kClosed) + "that broke the framing of RFC 6455";
  }
}

/// The router refuses a longer text anyway: a peer that sends one, however it packs it, loses its
/// connection before the text takes more memory than that.
PeerLimits peerLimits(ErrorReporter& errors) {
  return {.maxMessageSize = StrangerBounds::kHypervisorTextBytes + kMessagePrefixAllowance,
          .onRefused = [&errors](FrameError error) { errors.PublishStrangerError(describeRefusal(error)); },
          .maxBacklog = StrangerBounds::kHypervisorBacklogBytes,
          .onConnectionRefused =
              [&errors](const std::string& why) {
                errors.PublishStrangerError("The hypervisor's WebSocket port " + why);
              }};
}

}  // namespace

ResultCode WebSocketPort::ListenOnWebSocket(uint32_t& port) {
  HypervisorSettingsImpl& settings = core_.settings;
  if (listening_) {
    port = static_cast<uint32_t>(settings.webSocketPort);
    return kNothingDone;
  }

  const std::string range = rangeToTry(settings);
  int error = 0;
  const auto listener = listenOnFirstFreePortOrError<WebSocketListener>(
      range, !settings.certificate.empty(), settings.WebSocketsListenOnLoopbackOnly(), error,
      peerLimits(core_.errors));
  if (!listener) {
    port = 0;
    core_.errors.PublishError("The hypervisor can't listen on these websocket ports: [" + range + "]" +
                              describeListenError(error));
    return kFail;
  }
  settings.webSocketPort = listener->GetPort();
  port = static_cast<uint32_t>(settings.webSocketPort);
  core_.engine.AddConnector(listener);
  listening_ = true;
  return kOk;
}

}  // namespace QZ
