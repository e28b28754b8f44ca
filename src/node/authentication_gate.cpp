#include "node/authentication_gate.h"

#include <utility>

#include "auth/connection_infos.h"
#include "auth/secret_masking.h"
#include "core/printable.h"
#include "engine/channel_impl.h"
#include "engine/control_names.h"
#include "engine/engine.h"
#include "engine/input_queue.h"
#include "node/audience.h"
#include "node/authentication_client.h"
#include "node/context_impl.h"
#include "node/delayed_callbacks.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_events.h"
#include "node/peer_records.h"
#include "node/registration.h"
#include "node/selections.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// A peer that the gate holds may be anybody, and sends as fast as it likes: its text is quoted briefly, its
/// secrets hidden and its control characters escaped, so that it makes up no line where the report is
/// written, in this node's log or its hypervisor's error history.
std::string quoteStranger(std::string_view text) {
  return printableExcerpt(maskSecrets(text), StrangerBounds::kQuotedBytes);
}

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
                                       PeerEvents& peerEvents, DelayedCallbacks& callbacks)
    : core_(core),
      link_(link),
      peers_(peers),
      errors_(errors),
      audience_(audience),
      registration_(registration),
      selections_(selections),
      peerEvents_(peerEvents),
      callbacks_(callbacks) {}

AuthenticationGate::~AuthenticationGate() = default;

bool AuthenticationGate::HandleUnauthenticatedText(const Client& sender, const Binary& payload,
                                                   Channel& channel) {
  const BinarySlice text = payload;
  JSON::JIStream message;
  const bool valid = message.Parse(text);

  // The name alone proves nothing: under another header type the text would reach the user's handlers.
  const HeaderType type = HeaderWord::GetType(ChannelImpl::Of(channel)->GetHeader());
  const bool isNotification = type == HeaderType::kLocalNotification && !payload.IsBinary();
  const StringView name = valid ? message.ReadStringView("_") : StringView();
  if (name == "setId" && sender == link_.GetClient()) return false;
  if (name == ControlName::kClientClosed && isNotification && sender.IsClosing()) return false;

  // Whatever comes after a "setPool" is handled after it, as if its verdict had been given at once.
  // The strangers' budget may have given the peer up, whose connection is then lost.
  if (const auto login = logins_.find(sender); login != logins_.end()) {
    if (!login->second.held.Keep(payload, channel)) RejectLogin(sender, login->second);
    return true;
  }

  if (!valid) {
    strangerReports_.Publish("received, before Authentication, an invalid message: " +
                             quoteStranger(text.View()));
    return true;
  }
  if (name != ControlName::kSetPool || !isNotification || !message.Exist("subMessage")) {
    strangerReports_.Publish(
        "doesn't receive the setPool with the proxyValidate as subMessage. It receives: " +
        quoteStranger(text.View()));
  } else if (BeginLogin(sender, message, payload, channel)) {
    return true;
  }
  strangerReports_.Publish("rejects a Connection and closes it");
  channel.Reject();
  return true;
}

void AuthenticationGate::Forget(const Client& peer) {
  const auto login = logins_.find(peer);
  if (login == logins_.end()) return;
  validations_.Cancel(login->second.key);
  loginsByKey_.erase(login->second.key);
  logins_.erase(login);
}

bool AuthenticationGate::BeginLogin(const Client& peer, const JSON::JIStream& setPool, const Binary& payload,
                                    Channel& channel) {
  const JSON::JIStream credentials = setPool.ReadObject("subMessage");
  if (credentials.ReadStringView("_") != "proxyValidate") return false;

  Query query{granting_->KeywardURLStd(),
              granting_->RegistryURLStd(),
              granting_->OnPremiseMode(),
              credentials.Exist("tenant") ? credentials.ReadStdString("tenant") : peer.GetPeerAddress(),
              credentials.ReadStdString("serviceURL"),
              credentials.ReadStdString("serviceTicket"),
              granting_->TimeoutInSeconds()};
  const ValidationPool::Key key = ++lastLogin_;
  Login& login = logins_.emplace(peer, Login{key, channel, LoginHold(peer)}).first->second;
  loginsByKey_.emplace(key, peer);
  if (!login.held.Keep(payload, channel)) {
    Forget(peer);
    return false;
  }

  std::shared_ptr<ContextImpl> context = core_.GetContext()->shared_from_this();
  const bool submitted =
      validations_.Submit(key, peer.GetPeerSource(), [this, key, peer, context, query = std::move(query)] {
        if (peer.IsClosing()) return;
        const Verdict verdict = Validate(*context, query);
        callbacks_.ScheduleCallback([this, key, query, verdict] { OnVerdict(key, query, verdict); }, 0);
      });
  if (submitted) return true;
  Forget(peer);
  return false;
}

void AuthenticationGate::OnVerdict(ValidationPool::Key key, const Query& query, const Verdict& verdict) {
  const auto byKey = loginsByKey_.find(key);
  if (byKey == loginsByKey_.end()) return;
  const Client peer = byKey->second;
  Login& login = logins_.at(peer);
  if (peer.IsClosing()) return Forget(peer);
  // The strangers' budget has let go of what it said, and of its connection.
  if (login.held.IsGivenUp()) return RejectLogin(peer, login);

  for (const std::string& error : verdict.errors) strangerReports_.Publish(error);
  const std::string parties = verdict.keywardUrl + " - " + quoteStranger(query.serviceUrl);
  core_.Monitor("Authentication requested for " + parties, kOk);
  std::shared_ptr<ConnectionInfos> identity;
  if (!verdict.keywardUrl.empty() && !query.ticket.empty())
    identity = core_.GetContext()->CreateConnectionInfos(verdict.keywardUrl, query.serviceUrl, query.tenant,
                                                         verdict.casAnswer);
  if (!identity)
    strangerReports_.Publish("cannot validate the following Credentials: " + parties + " - " +
                             std::to_string(verdict.status));

  JSON::JIStream setPool;
  setPool.Parse(login.held.First());
  if (identity && Admit(peer, setPool, std::move(identity))) return ReleaseHeld(peer, login);
  strangerReports_.Publish("rejects a Connection and closes it");
  RejectLogin(peer, login);
}

/// To the front of the input, where later messages of the same peer may be waiting already; the "setPool"
/// goes on to the usual dispatch, as it would have at once.
void AuthenticationGate::ReleaseHeld(const Client& peer, Login& login) {
  login.held.Release(core_.GetEngine().GetInput());
  Forget(peer);
}

void AuthenticationGate::RejectLogin(const Client& peer, Login& login) {
  // Rejected before its hold lets the peer be read again, so that nothing more of it reaches the gate.
  const Channel channel = login.channel;
  channel.Reject();
  Forget(peer);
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

bool AuthenticationGate::Admit(const Client& peer, const JSON::JIStream& setPool,
                               std::shared_ptr<ConnectionInfos> identity) {
  if (!audience_.CheckUserAndTenant(*identity)) return false;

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

AuthenticationGate::Verdict AuthenticationGate::Validate(ContextImpl& context, const Query& query) {
  Verdict verdict;
  verdict.keywardUrl =
      query.keywardUrl.empty() ? FindKeywardUrl(context, query, verdict.errors) : query.keywardUrl;
  if (!verdict.keywardUrl.empty() && !query.ticket.empty())
    verdict.status = context.FetchTicketVerdict(verdict.keywardUrl, query.serviceUrl, query.ticket,
                                                query.timeoutInSeconds, verdict.casAnswer);
  return verdict;
}

std::string AuthenticationGate::FindKeywardUrl(ContextImpl& context, const Query& query,
                                               std::vector<std::string>& errors) {
  AuthenticationClient client;
  if (failed(client.Start(context))) {
    errors.emplace_back("unable to launch the authClientNode to contact Corvane");
    return {};
  }

  const ServiceQuery lookup{query.registryUrl,
                            query.onPremiseMode ? kOnPremiseTenant : normalizeTenantId(query.tenant),
                            kKeywardService, query.timeoutInSeconds};
  std::string url = client.RequestServiceUrl(lookup);
  if (url.empty()) {
    errors.push_back("unable to retrieve the KeywardURL from the Corvane (" + lookup.registryUrl +
                     ") with the given tenant (" + quoteStranger(lookup.tenant) + ")");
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
