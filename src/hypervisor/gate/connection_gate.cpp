#include "hypervisor/gate/connection_gate.h"

#include <fmt/format.h>

#include <utility>

#include "auth/authentication_settings_impl.h"
#include "auth/connection_infos.h"
#include "auth/secret_masking.h"
#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "engine/input_queue.h"
#include "hypervisor/gate/message_bus_command.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "node/authentication_client.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::string_view kAuthTimeout = "authTimeout";
constexpr std::string_view kRegistryTimeout = "registryTimeout";
constexpr std::string_view kCredentialsTimeout = "rejectUnauthenticatedByTimeout";

/// Reported in place of an HTTP result when the authentication node gives no verdict.
constexpr int kNoVerdict = 99;

std::unique_ptr<AuthenticationClient> makeClient(const HypervisorCore& core) {
  if (!core.settings.authentication || !core.settings.authentication->useSubProcess) return nullptr;
  return std::make_unique<AuthenticationClient>("qz.local.hypervisor", core.engine);
}

/// The name alone proves nothing: under another header the engine would act on the message, or keep it.
bool goesStraightToRouter(const Channel& channel) {
  const uint64_t header = ChannelImpl::Of(channel)->GetHeader();
  const HeaderType type = HeaderWord::GetType(header);
  return !HeaderWord::IsBinary(header) && (type == HeaderType::kMessage || type == HeaderType::kRequest ||
                                           type == HeaderType::kLocalNotification);
}

JSON::JOStream makeDemandForCredentials() {
  JSON::JOStream credentials;
  credentials.Add("waitingCredentials", true).Add("from", "QZ.Hypervisor");
  return credentials;
}

}  // namespace

ConnectionGate::ConnectionGate(const Needs& needs)
    : parts_(needs),
      settings_(needs.core.settings.authentication),
      authenticationClient_(makeClient(needs.core)) {}

ConnectionGate::~ConnectionGate() = default;

void ConnectionGate::AddRoutes(MessageRouter& router) {
  using Handler = void (ConnectionGate::*)(Applicant&, const JSON::JIStream&);
  const auto add = [&](std::string_view name, Handler handler) {
    router.Add(Senders::kLocal, name, [this, handler](const IncomingMessage& message) {
      Applicant* applicant = applicants_.FindByKey(readClientId(message.json));
      if (!applicant) return EndTurnOfDeparted(message.json);
      // A verdict or a timer of a connection is its peer's doing, though it comes later and from here.
      const ErrorReporter::StrangerTurn turn(parts_.core.errors, applicant->client);
      (this->*handler)(*applicant, message.json);
    });
  };
  add("authenticationAnswer", &ConnectionGate::HandleAuthenticationAnswer);
  add("registryAnswer", &ConnectionGate::HandleRegistryAnswer);
  add(kAuthTimeout, &ConnectionGate::HandleAuthTimeout);
  add(kRegistryTimeout, &ConnectionGate::HandleRegistryTimeout);
  add(kCredentialsTimeout, &ConnectionGate::HandleCredentialsTimeout);
}

void ConnectionGate::Start() {
  if (!settings_) return;
  if (authenticationClient_) {
    authenticationClient_->Start(parts_.core.context);
    std::string command = "QZHypervisor authentication";
    if (parts_.core.settings.processServices) command += " -port " + std::to_string(settings_->authNodePort);
    parts_.processes.RunCommand(command, "", LaunchFlag::kRespawn | LaunchFlag::kInternalsBox);
  }
  if (const auto command = buildMessageBusClientCommand(*settings_))
    parts_.processes.RunCommand(*command, settings_->casSecretManagement.output, LaunchFlag::kRespawn);
}

bool ConnectionGate::IsReady() const {
  return !authenticationClient_ || authenticationClient_->IsConnected();
}

// What a peer says.

bool ConnectionGate::HandleUnauthenticatedText(const Client& client, const Binary& payload,
                                               Channel& channel) {
  const BinarySlice bytes = payload;
  const std::string_view text = bytes.View();
  const bool heard = !client.IsClosing() && !parts_.core.runState.stopping;
  if (text.size() > StrangerBounds::kHypervisorTextBytes)
    return !heard || parts_.router.RefuseOversized(client, text);

  JSON::JIStream json;
  const bool valid = json.Parse(StringView(text));
  const std::string_view name = json.ReadStringView("_");
  if (name == "clientClosed" || name == "stopMonitoring") return !goesStraightToRouter(channel);
  if (!heard) return true;

  const IncomingMessage message{text, json, client, channel};
  if (IsValidatingBeside(client)) {
    // Either verdict on the first ticket ends the login, so another would only be kept for nothing.
    if (name != "proxyValidate") Hold(message, payload);
  } else if (!valid) {
    parts_.core.errors.PublishError("The hypervisor received, before Authentication, an invalid message: " +
                                    maskSecrets(text) + parts_.graph.DescribeSender(client));
  } else if (name == "createNode") {
    HandleCreateNode(message);
  } else if (name == "graph" && client.IdEquals(kAnonymousClientId)) {
    HandleGraph(message);
  } else if (name == "proxyValidate") {
    HandleProxyValidate(message);
  } else if (authenticationClient_ && name != "publishError") {
    Hold(message, payload);
  } else {
    RejectAndClose(client, text);
  }
  return true;
}

void ConnectionGate::HandleCreateNode(const IncomingMessage& message) {
  if (!parts_.router.RefuseForged(message) && parts_.lifecycle.HandleCreateNode(message))
    AwaitCredentials(message.sender);
}

/// The page asks again once it has logged in; the removal of its connection ends what that starts.
void ConnectionGate::HandleGraph(const IncomingMessage& message) {
  message.sender.SetIdentity(parts_.lifecycle.NextClientId(), UniqueName::From(message.json),
                             parts_.core.engine.GetUid());
  JSON::JOStream answer;
  if (RequestCredentials(answer, message.sender, {}, message.json)) message.Answer(answer);
}

void ConnectionGate::HandleProxyValidate(const IncomingMessage& message) {
  const Client& client = message.sender;
  Applicant& applicant = applicants_.FindOrAdd(client);
  // Either verdict on the first ticket ends the login, so more would only keep the CAS server busy.
  if (applicant.validation) return;

  const TicketQuery query{GetKeywardUrl(client), message.json.ReadStdString("serviceURL"),
                          message.json.ReadStdString("serviceTicket"), settings_->timeoutInSeconds};
  const Applicant::Validation validation{query.keywardUrl, query.serviceUrl, maskSecrets(message.text)};
  const std::string event =
      fmt::format("Authentication requested for {} - {}{}", query.keywardUrl,
                  ErrorReporter::QuoteStranger(query.serviceUrl), parts_.graph.DescribeSender(client));
  Log::qzAuthenticationRequest(event);
  parts_.monitoring.RecordHypervisorEvent(event);

  // Without a Keyward URL or a ticket there is nobody to ask, and the CAS server's verdict is known.
  const bool askable = !query.keywardUrl.empty() && !query.ticket.empty();
  if (authenticationClient_) {
    applicant.validation = validation;
    SetTimer(applicant, makeMessage(kAuthTimeout));
    if (ticketTurns_.Enter(applicant.key, client.GetPeerSource(), query))
      SendTickets(TicketTurns::Turn{applicant.key, query});
    return;
  }
  if (askable && ValidateBeside(applicant, query)) {
    applicant.validation = validation;
    return SetTimer(applicant, makeMessage(kAuthTimeout));
  }
  if (!OnAuthenticationResult(nullptr, client, validation, askable ? kNoVerdict : 0))
    RejectAndClose(client, message.text);
}

/// To the authentication node, from `turn` on for as long as a ticket cannot be sent: its connection is then
/// refused, and the next one has its turn.
void ConnectionGate::SendTickets(std::optional<TicketTurns::Turn> turn) {
  while (turn && !ContextImpl::RequestAuthentication(*authenticationClient_, turn->key, turn->query)) {
    const ClientId key = turn->key;
    turn = ticketTurns_.Leave(key);
    if (Applicant* applicant = applicants_.FindByKey(key)) HandleAuthTimeout(*applicant, {});
  }
}

/// The verdict comes back as the authentication node's would, to the compute thread, which finds the
/// connection by its key, if it is still there.
bool ConnectionGate::ValidateBeside(const Applicant& applicant, const TicketQuery& query) {
  ContextImpl& context = parts_.core.context;
  Engine& engine = parts_.core.engine;
  return validations_.Submit(
      applicant.key, applicant.client.GetPeerSource(),
      [&context, &engine, client = applicant.client, key = applicant.key, query] {
        if (client.IsClosing()) return;
        std::string casAnswer;
        const int code = context.FetchTicketVerdict(query.keywardUrl, query.serviceUrl, query.ticket,
                                                    query.timeoutInSeconds, casAnswer);
        JSON::JOStream verdict;
        writeClientId(verdict, key);
        verdict.Add("_", "authenticationAnswer").Add("xml", casAnswer).Add("internalReturnCode", code);
        engine.PostText(verdict.ToMessage());
      });
}

bool ConnectionGate::IsValidatingBeside(const Client& client) {
  if (authenticationClient_) return false;
  const Applicant* applicant = applicants_.Find(client);
  return applicant && applicant->validation;
}

/// A connection that the strangers' budget has given up is lost, and what it said is dropped with it. One
/// that is held before it has shown a ticket may be read no further, and then is never pinged: it has the
/// time of a login to show one.
void ConnectionGate::Hold(const IncomingMessage& message, const Binary& payload) {
  Applicant& applicant = applicants_.FindOrAdd(message.sender);
  if (!applicant.validation && !std::exchange(applicant.heldDeadline, true))
    AwaitCredentials(applicant.client);
  (void)applicant.held.Keep(payload, message.channel);
}

// Telling a peer where to log in.

bool ConnectionGate::RequestCredentials(JSON::JOStream& answer, const Client& client, std::string_view pool,
                                        const JSON::JIStream& request) {
  if (!settings_) return true;
  const bool waiting = Holds(client);
  if (!waiting || settings_->registryURL.empty() || !authenticationClient_) {
    JSON::JOStream credentials = waiting ? makeDemandForCredentials() : JSON::JOStream();
    settings_->Serialize(credentials, /*full=*/false);
    answer.Add("credentials", credentials);
    return true;
  }

  const ServiceQuery query{settings_->registryURL, GetRegistryTenant(client, request), kKeywardService,
                           settings_->timeoutInSeconds};
  Applicant& applicant = applicants_.FindOrAdd(client);
  if (!applicant.lookups.emplace(pool, query.tenant).second) return false;
  SetTimer(applicant, makeMessage(kRegistryTimeout).Add("pool", pool));
  std::pair<ClientId, std::string> key{applicant.key, std::string(pool)};
  if (lookupTurns_.Enter(key, client.GetPeerSource(), {query, request}))
    SendLookups(LookupTurns::Turn{std::move(key), {query, request}});
  return false;
}

/// A stranger may open hundreds of connections that each name a tenant of its own, which the authentication
/// node's cache does not know: they take turns as tickets do.
void ConnectionGate::SendLookups(std::optional<LookupTurns::Turn> turn) {
  if (!turn) return;
  const auto& [key, pool] = turn->key;
  authenticationClient_->SendRegistryLookup(key, turn->query.query, pool, turn->query.request);
}

void ConnectionGate::EndLookup(ClientId key, const std::string& pool) {
  if (authenticationClient_) SendLookups(lookupTurns_.Leave({key, pool}));
}

std::string ConnectionGate::GetRegistryTenant(const Client& client, const JSON::JIStream& request) const {
  if (std::string tenant = request.ReadStdString("tenant"); !tenant.empty()) return tenant;
  if (settings_->onPremiseMode) return kOnPremiseTenant;
  const auto identity = client.GetConnectionInfos();
  return identity ? identity->StdTenantId() : normalizeTenantId(client.GetPeerAddress());
}

std::string ConnectionGate::GetKeywardUrl(const Client& client) const {
  const auto identity = client.GetConnectionInfos();
  return identity && !settings_->registryURL.empty() ? identity->StdKeywardURL() : settings_->keywardURL;
}

void ConnectionGate::HandleRegistryAnswer(Applicant& applicant, const JSON::JIStream& answer) {
  const std::string pool = answer.ReadStdString("pool");
  const auto lookup = applicant.lookups.extract(pool);
  if (!lookup) return;
  EndLookup(applicant.key, pool);
  if (applicant.lookups.empty()) parts_.core.CancelDelayedFor(applicant.key, kRegistryTimeout);

  const Client client = applicant.client;
  const std::string keywardUrl = answer.ReadStdString("serviceURL");
  if (keywardUrl.empty()) return FailLookup(client, pool, lookup.mapped());

  // A page that declares a node while its own ticket is under way may have passed the gate by now.
  const bool waiting = Holds(client);
  if (waiting) client.ReplaceConnectionInfos(keywardUrl);
  JSON::JOStream credentials = waiting ? makeDemandForCredentials() : JSON::JOStream();
  settings_->SerializeTo(keywardUrl, credentials, /*full=*/false);
  if (pool.empty()) {
    parts_.core.Send(client, JSON::JOStream().Add("credentials", credentials));
  } else if (parts_.lifecycle.CompleteDeclaration(client, credentials) && waiting) {
    AwaitCredentials(client);
  }
}

void ConnectionGate::HandleRegistryTimeout(Applicant& applicant, const JSON::JIStream& timer) {
  if (const auto lookup = applicant.lookups.extract(timer.ReadStdString("pool"))) {
    EndLookup(applicant.key, lookup.key());
    FailLookup(Client(applicant.client), lookup.key(), lookup.mapped());
  }
}

void ConnectionGate::FailLookup(const Client& client, const std::string& pool,
                                const std::string& tenant) const {
  parts_.core.errors.PublishError(fmt::format(
      "The hypervisor is unable to retrieve the KeywardURL from the Corvane ({}) with the given tenant ({})",
      settings_->registryURL, ErrorReporter::QuoteStranger(tenant)));
  parts_.core.errors.PublishError("The hypervisor rejects the node '" + ErrorReporter::QuoteStranger(pool) +
                                  "' due to authentication error");
  parts_.lifecycle.RemoveClient(client);
}

void ConnectionGate::AwaitCredentials(const Client& client) {
  SetTimer(applicants_.FindOrAdd(client), makeMessage(kCredentialsTimeout));
}

/// A ticket under way has a time-out of its own.
void ConnectionGate::HandleCredentialsTimeout(Applicant& applicant, const JSON::JIStream&) {
  if (!Holds(applicant.client) || applicant.validation) return;
  parts_.core.errors.PublishError(
      "The hypervisor did not receive the Credentials in time and closes the Connection" +
      parts_.graph.DescribeSender(applicant.client));
  parts_.lifecycle.RemoveClient(applicant.client);
}

void ConnectionGate::SetTimer(const Applicant& applicant, JSON::JOStream timer) const {
  writeClientId(timer, applicant.key);
  parts_.core.PostDelayedFor(applicant.key, timer, settings_->timeoutInSeconds);
}

// Verdicts.

void ConnectionGate::HandleAuthenticationAnswer(Applicant& applicant, const JSON::JIStream& answer) {
  if (authenticationClient_) SendTickets(ticketTurns_.Leave(applicant.key));
  const auto validation = std::exchange(applicant.validation, std::nullopt);
  if (!validation) return;
  const Client client = applicant.client;
  auto identity = parts_.core.context.CreateConnectionInfos(
      validation->keywardUrl, validation->serviceUrl, client.GetPeerAddress(), answer.ReadStringView("xml"));
  if (OnAuthenticationResult(std::move(identity), client, *validation,
                             answer.ReadInt32("internalReturnCode")))
    return;
  // Validated here, the ticket was the offending message; the authentication node reports on its own.
  const Binary first = applicant.held.First();
  const std::string_view offending = !first.Empty()          ? first.View()
                                     : authenticationClient_ ? std::string_view()
                                                             : validation->maskedText;
  RejectAndClose(client, offending);
}

void ConnectionGate::HandleAuthTimeout(Applicant& applicant, const JSON::JIStream&) {
  if (authenticationClient_) SendTickets(ticketTurns_.Leave(applicant.key));
  const auto validation = std::exchange(applicant.validation, std::nullopt);
  if (!validation) return;
  const Client client = applicant.client;
  OnAuthenticationResult(nullptr, client, *validation, kNoVerdict);
  RejectAndClose(client, validation->maskedText);
}

bool ConnectionGate::OnAuthenticationResult(std::shared_ptr<ConnectionInfos> identity, const Client& client,
                                            const Applicant::Validation& validation, int code) {
  const std::string parties =
      validation.keywardUrl + " - " + ErrorReporter::QuoteStranger(validation.serviceUrl);
  const std::string sender = parts_.graph.DescribeSender(client);
  if (!identity) {
    const std::string refusal = fmt::format(
        "The hypervisor cannot validate the following Credentials: {} - {}{}", parties, code, sender);
    parts_.core.errors.PublishError(refusal, &Log::qzAuthenticationRejected);
    return false;
  }

  Log::qzAuthenticationSucceeded("Authentication succeeded for " + parties + sender);
  parts_.monitoring.RecordHypervisorEvent("Authentication succeeded for " + identity->StdCASUser() + sender);
  client.SetConnectionInfos(std::move(identity));
  Applicant& applicant = applicants_.FindOrAdd(client);
  parts_.core.CancelDelayedFor(applicant.key, kAuthTimeout);
  parts_.core.CancelDelayedFor(applicant.key, kCredentialsTimeout);
  ReleaseHeldMessages(applicant);
  parts_.lifecycle.OnAuthenticated(client);
  return true;
}

/// To the front of the input, where later messages of the same connection may be waiting already.
void ConnectionGate::ReleaseHeldMessages(Applicant& applicant) const {
  applicant.held.Release(parts_.core.engine.GetInput());
}

void ConnectionGate::RejectAndClose(const Client& client, std::string_view offendingText) const {
  const std::string sender = parts_.graph.DescribeSender(client);
  if (!offendingText.empty()) {
    parts_.monitoring.RecordHypervisorEvent(
        "The hypervisor rejects the message: " + ErrorReporter::QuoteStranger(maskSecrets(offendingText)) +
            sender,
        kFail);
  }
  parts_.core.errors.PublishError("The hypervisor rejects and closes a Connection" + sender);
  parts_.lifecycle.RemoveClient(client);
}

/// What the authentication node has been sent goes on there, and nobody can call it back: it keeps its turn,
/// and its timer, until the node answers or the time is up, so that strangers who leave as soon as they have
/// asked cannot pile up requests there in front of an honest one.
void ConnectionGate::OnClientRemoved(const Client& client) {
  const Applicant* applicant = applicants_.Find(client);
  if (!applicant) return;
  const ClientId key = applicant->key;
  const auto lookups = applicant->lookups;
  validations_.Cancel(key);
  applicants_.Remove(client);
  parts_.core.CancelDelayedFor(key, kCredentialsTimeout);
  if (!authenticationClient_ || !ticketTurns_.IsSent(key)) {
    parts_.core.CancelDelayedFor(key, kAuthTimeout);
    if (authenticationClient_) SendTickets(ticketTurns_.Leave(key));
  }
  bool looking = false;
  for (const auto& [pool, tenant] : lookups) {
    if (authenticationClient_ && lookupTurns_.IsSent({key, pool})) {
      looking = true;
    } else {
      EndLookup(key, pool);
    }
  }
  if (!looking) parts_.core.CancelDelayedFor(key, kRegistryTimeout);
}

void ConnectionGate::EndTurnOfDeparted(const JSON::JIStream& message) {
  if (!authenticationClient_) return;
  const ClientId key = readClientId(message);
  const std::string_view name = message.ReadStringView("_");
  if (name == "authenticationAnswer" || name == kAuthTimeout) SendTickets(ticketTurns_.Leave(key));
  if (name == "registryAnswer" || name == kRegistryTimeout) EndLookup(key, message.ReadStdString("pool"));
}

}  // namespace QZ
