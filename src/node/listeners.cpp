#include "node/listeners.h"

#include <utility>

#include <qz/core/environment.h>

#include "engine/port_search.h"
#include "engine/shm_connector.h"
#include "engine/socket_listener.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_quoting.h"
#include "platform/file_system.h"
#include "transport/listen_endpoint.h"
#include "transport/port_ranges.h"
#include "transport/socket_pool.h"
#include "transport/tls_library.h"

namespace QZ {
namespace {

struct Kind {
  ConnectionType type;
  const char* name;
  const char* urlVariable;
};

/// In the order of `ConnectionType`.
constexpr Kind kKinds[] = {
    {ConnectionType::kInProcess, "ctx", nullptr},
    {ConnectionType::kSharedMemory, "shm", "QZ_NODE_SHM_URL"},
    {ConnectionType::kSocket, "socket", "QZ_NODE_SOCKET_URL"},
    {ConnectionType::kWebSocket, "websocket", "QZ_NODE_WEB_URL"},
};

const Kind& kindOf(ConnectionType type) { return kKinds[static_cast<std::size_t>(type)]; }

/// In a test environment, tells the script that started this process where the node listens.
void writeRunScript(std::string_view variable, std::string_view value) {
  const std::string folder = getEnvAsString("YRL_QTE_TMP");
  const std::string seed = getEnvAsString("QZRUN_DETACH_SEED");
  if (folder.empty() || seed.empty()) return;
  const std::string_view line[] = {"export ", variable, "=", value, "\n"};
  Platform::appendPieces((folder + "/qzrun" + seed + ".sh").c_str(), line);
}

struct Tls {
  bool enabled = false;
  std::string error;
};

Tls setUpListenTls(const NodeSettings::Values& settings, const JSON::JIStream& request,
                   JSON::JOStream& descriptor) {
  const bool ownFiles = !settings.certificate.empty();
  const std::string certificate = ownFiles ? settings.certificate : request.ReadStdString("certificate");
  const std::string privateKey = ownFiles ? settings.privateKey : request.ReadStdString("privateKey");
  if (certificate.empty()) return {};

  if (!TlsLibrary::IsAvailable()) return {true, "can't listen because ssl/crypto libraries can't be loaded"};
  if (!TlsLibrary::InitServer(certificate, privateKey)) {
    return {true, "can't listen because the certificate or privatekey is invalid"};
  }
  descriptor.Add("certificate", certificate).Add("privateKey", privateKey);
  return {true, {}};
}

/// Anybody may reach a WebSocket port, and the operator learns why a page was refused there.
PeerLimits webSocketLimits(const ErrorPublisher& errors) {
  return {.onConnectionRefused = [&errors](const std::string& why) {
    errors.PublishError("on its WebSocket port " + why);
  }};
}

std::shared_ptr<SocketListener> listenInRange(ConnectionType type, std::string_view range, bool secure,
                                              bool onlyLocal, bool strangers, int& error,
                                              const ErrorPublisher& errors) {
  if (type == ConnectionType::kWebSocket)
    return listenOnFirstFreePortOrError<WebSocketListener>(range, secure, onlyLocal, error,
                                                           webSocketLimits(errors));
  return listenOnFirstFreePortOrError<SocketListener>(range, secure, onlyLocal, error, strangers);
}

/// The range may be the one that the hypervisor's request gave.
std::string noPortError(ConnectionType type, const std::string& range) {
  if (type == ConnectionType::kWebSocket) {
    return range.empty() ? "can't listen on any websocket ports"
                         : "can't listen on these websocket ports: [" + quotePeerValue(range) + "]";
  }
  return range.empty() ? "can't listen on any socket ports"
                       : "can't listen on these socket ports: [" + quotePeerValue(range) + "]";
}

}  // namespace

Listeners::Listeners(NodeCore& core, const HypervisorLink& link, const ErrorPublisher& errors)
    : core_(core),
      link_(link),
      errors_(errors),
      socketPorts_{core.GetSettings().socketRange},
      webSocketPorts_{core.GetSettings().webSocketRange} {}

Listeners::~Listeners() {
  for (int port : {socketPorts_.reserved, webSocketPorts_.reserved}) {
    if (port == 0) continue;
    ListeningSocket unused = SocketPool::GetInstance().Take(port, core_.GetSettings().onlyLocal);
    if (!unused.IsEmpty()) SocketPool::GetInstance().GiveBack(unused);
  }
}

std::string Listeners::ReservePorts() {
  if (!IsOpen(ConnectionType::kSocket) && !ReservePortFromRange(socketPorts_)) {
    return "Cannot listen on any port within the range \"" + socketPorts_.range + '"';
  }
  if (!IsOpen(ConnectionType::kWebSocket) && !ReservePortFromRange(webSocketPorts_)) {
    return "Cannot listen on any websocket port within the range \"" + webSocketPorts_.range + '"';
  }
  return {};
}

std::string Listeners::OpenConfigured() {
  for (const Kind& kind : kKinds) {
    if (!core_.GetSettings().listensOn[static_cast<std::size_t>(kind.type)]) continue;
    JSON::JOStream descriptor;
    if (failed(Listen(kind.type, {}, descriptor)))
      return std::string("Failed to create ") + kind.name + " connection";
  }
  return {};
}

ResultCode Listeners::Listen(ConnectionType type, const JSON::JIStream& request, JSON::JOStream& descriptor) {
  if (type > ConnectionType::kWebSocket) return kFail;
  descriptor.Add("_", "listen!");
  if (type == ConnectionType::kInProcess) {
    // There is nothing to open: the context finds the node by its number.
    ListenEndpoint(ContextListen{}).Serialize(descriptor);
    return link_.HasClientNumber() ? kOk : kFail;
  }
  if (IsOpen(type)) return kNothingDone;
  return type == ConnectionType::kSharedMemory ? ListenOnSharedMemory(descriptor)
                                               : ListenOnPort(type, request, descriptor);
}

std::vector<JSON::JOStream> Listeners::Declare() const {
  std::vector<JSON::JOStream> descriptors;
  const std::lock_guard lock(mutex_);
  descriptors.reserve(open_.size());
  for (const auto& [type, endpoint] : open_) descriptors.push_back(endpoint.descriptor);
  return descriptors;
}

std::string Listeners::GetUrl(ConnectionType type) const {
  if (core_.GetContext() == nullptr) return {};
  if (type == ConnectionType::kInProcess)
    return ListenEndpoint(ContextListen{link_.GetOwnClientId()}).GetUrl();
  const std::lock_guard lock(mutex_);
  const auto found = open_.find(type);
  return found == open_.end() ? "" : found->second.url;
}

bool Listeners::ReservePortFromRange(Ports& ports) const {
  if (ports.range.empty() || ports.reserved != 0) return true;
  PortRanges candidates(ports.range);
  for (int port = candidates.Next(); port != PortRanges::kNoPort; port = candidates.Next()) {
    if (SocketPool::GetInstance().ReservePort(port, core_.GetSettings().onlyLocal)) {
      ports = {std::to_string(port), port};
      return true;
    }
  }
  return false;
}

ResultCode Listeners::ListenOnSharedMemory(JSON::JOStream& descriptor) {
  const auto connector = ShmConnector::Create(core_.GetSettings().shmSeed);
  if (!connector) {
    ListenEndpoint(ShmListen{}).Serialize(descriptor);
    return kFail;
  }
  Add(ConnectionType::kSharedMemory, connector, ListenEndpoint(ShmListen{connector->GetSeed()}), descriptor);
  return kOk;
}

ResultCode Listeners::ListenOnPort(ConnectionType type, const JSON::JIStream& request,
                                   JSON::JOStream& descriptor) {
  const bool web = type == ConnectionType::kWebSocket;
  Ports& ports = web ? webSocketPorts_ : socketPorts_;
  const std::string range = ports.range.empty() ? request.ReadStdString("range") : ports.range;
  const bool onlyLocal = core_.GetSettings().onlyLocal || request.ReadBoolean("onlyLocal");
  const Tls tls = setUpListenTls(core_.GetSettings(), request, descriptor);
  descriptor.Add("onlyLocal", onlyLocal);

  int error = 0;
  const bool strangers = core_.GetSettings().socketPortForStrangers;
  const auto listener = tls.error.empty()
                            ? listenInRange(type, range, tls.enabled, onlyLocal, strangers, error, errors_)
                            : nullptr;
  if (listener) {
    ports.reserved = 0;
    const int port = listener->GetPort();
    Add(type, listener,
        web ? DescribeWebSocket(port, tls.enabled) : ListenEndpoint(SocketListen{port, tls.enabled}),
        descriptor);
  } else {
    constexpr int kNone = PortRanges::kNoPort;
    (web ? ListenEndpoint(WebSocketListen{kNone, false, "", false}) : ListenEndpoint(SocketListen{kNone}))
        .Serialize(descriptor);
    errors_.PublishError(tls.error.empty() ? noPortError(type, range) + describeListenError(error)
                                           : tls.error);
  }
  // Names the peer that is waiting, so it belongs in this answer and not in a later declaration.
  if (web && hasClientId(request)) writeClientId(descriptor, readClientId(request));
  return listener ? kOk : kFail;
}

ListenEndpoint Listeners::DescribeWebSocket(int port, bool secure) const {
  const NodeSettings::Values& settings = core_.GetSettings();
  std::string url = settings.publicAddress;
  if (url.empty() && !settings.hostname.empty()) {
    url = (secure ? "wss://" : "ws://") + settings.hostname + ":" + std::to_string(port);
  }
  const bool noSelfConnect = !settings.headers.empty() || !settings.proxy.empty();
  return ListenEndpoint(WebSocketListen{port, secure, std::move(url), noSelfConnect});
}

void Listeners::Add(ConnectionType type, std::shared_ptr<Connector> connector, const ListenEndpoint& endpoint,
                    JSON::JOStream& descriptor) {
  core_.GetEngine().AddConnector(std::move(connector));
  endpoint.Serialize(descriptor);
  writeRunScript(kindOf(type).urlVariable, endpoint.GetUrl());
  const std::lock_guard lock(mutex_);
  open_[type] = {descriptor, endpoint.GetUrl()};
}

bool Listeners::IsOpen(ConnectionType type) const {
  const std::lock_guard lock(mutex_);
  return open_.contains(type);
}

}  // namespace QZ
