#include "node/authentication_gate.h"

#include <utility>

#include "auth/connection_infos.h"
#include "auth/secret_masking.h"
#include "engine/channel_impl.h"
#include "engine/control_names.h"
#include "node/audience.h"
#include "node/authentication_client.h"
#include "node/context_impl.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_events.h"
#include "node/peer_records.h"
#include "node/registration.h"
#include "node/selections.h"

namespace QZ {
namespace {

std::string nameOfFailure(ResultCode code) {
  static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
      {0x80004005, "E_FAIL"},        {0x80070057, "E_INVALIDARG"},  {0x8000FFFF, "E_UNEXPECTED"},
      {0x80004002, "E_NOINTERFACE"}, {0x8007000E, "E_OUTOFMEMORY"}, {0x80004003, "E_POINTER"},
      {0x80070006, "E_HANDLE"},      {0x80004004, "E_ABORT"},       {0x80070005, "E_ACCESSDENIED"},
      {0x8000000A, "E_PENDING"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == static_cast<std::uint32_t>(code)) return name;
  }
  return "FAILED(rc)";
}

}  // namespace

AuthenticationGate::AuthenticationGate(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                                       const ErrorPublisher& errors, Audience& audience,
                                       const Registration& registration, Selections& selections,
                                       PeerEvents& peerEvents)
    : core_(core),
      link_(link),
      peers_(peers),
      errors_(errors),
      audience_(audience),
      registration_(registration),
      selections_(selections),
      peerEvents_(peerEvents) {}

bool AuthenticationGate::HandleUnauthenticatedText(const Client& sender, const Binary& payload,
                                                   Channel& channel) {
  const BinarySlice text = payload;
  JSON::JIStream message;
  if (!message.Parse(text)) {
    errors_.PublishError("received, before Authentication, an invalid message: " + maskSecrets(text.View()));
    return true;
  }

  // The name alone proves nothing: under another header type the text would reach the user's handlers.
  const HeaderType type = HeaderWord::GetType(ChannelImpl::Of(channel)->GetHeader());
  const bool isNotification = type == HeaderType::kLocalNotification && !payload.IsBinary();
  const StringView name = message.ReadStringView("_");
  if (name == "setId" && sender == link_.GetClient()) return false;
  if (name == ControlName::kClientClosed && isNotification && sender.IsClosing()) return false;

  if (name != ControlName::kSetPool || !isNotification || !message.Exist("subMessage")) {
    errors_.PublishError("doesn't receive the setPool with the proxyValidate as subMessage. It receives: " +
                         maskSecrets(text.View()));
  } else if (Admit(sender, message)) {
    return false;
  }
  errors_.PublishError("rejects a Connection and closes it");
  channel.Reject();
  return true;
}

std::optional<JSON::JOStream> AuthenticationGate::AnswerCredentials(const Client& asker,
                                                                    const JSON::JIStream& message) {
  if (!message.Exist("credentials")) return std::nullopt;
  const JSON::JIStream credentials = message.ReadObject("credentials");
  const bool accepted = Granting::UnSerialize(credentials, granting_);
  guarded_ = true;
  if (!accepted || !credentials.ReadBoolean("waitingCredentials")) return std::nullopt;

  const auto ticket = core_.GetContext()->CallGrantingCallback(*granting_);
  if (!ticket) {
    errors_.PublishError("doesn't receive a S_OK from the GetServiceUrlAndTicket call-back");
    return std::nullopt;
  }
  asker.MarkAuthenticated();
  JSON::JOStream answer;
  answer.Add("_", "proxyValidate").Add("serviceURL", ticket->serviceUrl).Add("serviceTicket", ticket->ticket);
  if (const std::string tenant = audience_.GetLimits().tenant; !tenant.empty()) answer.Add("tenant", tenant);
  return answer;
}

bool AuthenticationGate::AdmitOnBehalf(const Client& peer, const JSON::JIStream& onBehalf) {
  auto identity = std::make_shared<ConnectionInfos>(core_.GetContext(), onBehalf);
  if (!audience_.CheckUserAndTenant(*identity)) return false;
  identity->ApplyGranting(granting_.get());
  peer.SetConnectionInfos(std::move(identity));
  return true;
}

bool AuthenticationGate::Admit(const Client& peer, const JSON::JIStream& setPool) {
  const JSON::JIStream credentials = setPool.ReadObject("subMessage");
  if (credentials.ReadStringView("_") != "proxyValidate") return false;
  const std::shared_ptr<ConnectionInfos> identity = Validate(peer, credentials);
  if (!identity || !audience_.CheckUserAndTenant(*identity)) return false;

  identity->ApplyGranting(granting_.get());
  peer.SetConnectionInfos(identity);
  core_.Monitor("Authentication succeeded for " + identity->StdCASUser(), kOk);
  // A user's identity is no node's: until now the claim was not worth deciding, and a peer rejected so far
  // is reported as nobody. So that `OnNodeConnect` can already ask for the peer's id, it joins its pool.
  const auto pool = selections_.GetPoolOfPeer(setPool.ReadStringView("pool"));
  if (!pool) return false;
  peers_.GrantClaim(peer, setPool);
  pool->Enrol(peer);
  return AskUser(peer);
}

std::shared_ptr<ConnectionInfos> AuthenticationGate::Validate(const Client& peer,
                                                              const JSON::JIStream& credentials) {
  const std::string tenant =
      credentials.Exist("tenant") ? credentials.ReadStdString("tenant") : peer.GetPeerAddress();
  const std::string keywardUrl = FindKeywardUrl(tenant);
  const std::string serviceUrl = credentials.ReadStdString("serviceURL");
  const std::string parties = keywardUrl + " - " + serviceUrl;
  core_.Monitor("Authentication requested for " + parties, kOk);

  int status = 0;
  auto identity = core_.GetContext()->ValidateProxyTicket(keywardUrl, serviceUrl,
                                                          credentials.ReadStdString("serviceTicket"), tenant,
                                                          status, granting_->TimeoutInSeconds());
  if (!identity)
    errors_.PublishError("cannot validate the following Credentials: " + parties + " - " +
                         std::to_string(status));
  return identity;
}

std::string AuthenticationGate::FindKeywardUrl(const std::string& tenant) const {
  if (!granting_->KeywardURLStd().empty()) return granting_->KeywardURLStd();

  AuthenticationClient client;
  if (failed(client.Start(*core_.GetContext()))) {
    errors_.PublishError("unable to launch the authClientNode to contact Corvane");
    return {};
  }

  const ServiceQuery query{granting_->RegistryURLStd(),
                           granting_->OnPremiseMode() ? kOnPremiseTenant : normalizeTenantId(tenant),
                           kKeywardService, granting_->TimeoutInSeconds()};
  std::string url = client.RequestServiceUrl(query);
  if (url.empty()) {
    errors_.PublishError("unable to retrieve the KeywardURL from the Corvane (" + query.registryUrl +
                         ") with the given tenant (" + query.tenant + ")");
  }
  return url;
}

bool AuthenticationGate::AskUser(const Client& peer) {
  if (peer.IsConnectNotified()) return true;
  const ResultCode verdict = peerEvents_.NotifyNodeConnect(peer);
  if (succeeded(verdict) || verdict == kNotImplemented) return true;

  // A process that was launched for this very peer has no other purpose.
  const bool stops = verdict == kAborted && registration_.IsIndexed() && peerEvents_.IsUnused(peer);
  errors_.PublishError("returns " + nameOfFailure(verdict) + " from OnNodeConnect" +
                       (stops ? " and is stopped" : ""));
  if (stops) link_.SignOff();
  return false;
}

}  // namespace QZ
