#include "cli/authentication_node.h"

#include <cstdio>
#include <cstdlib>

#include <qz/core/clock.h>
#include <qz/node/private_services.h>

#include "auth/http_agent.h"
#include "engine/channel_impl.h"
#include "log/forwarders.h"
#include "node/authentication_client.h"
#include "node/authentication_pools.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::size_t kCacheCapacity = 10;
constexpr std::chrono::hours kCacheLifetime{24};
constexpr int kWatchPeriodInMs = 1000;
/// The watchdog grants a second for each of these, which is four thirds of the time-out.
constexpr int kMillisecondsPerGrantedSecond = 750;
/// How a node numbers the peers that its own hypervisor knows.
constexpr std::uint32_t kOwnHypervisorNumber = 0;
/// The registry's name for the CAS server that belongs to no tenant.
constexpr const char* kSharedKeywardInstance = "keywardnta";
/// Given in place of the result of an HTTP request when a requester asks again before its answer.
constexpr int kRefused = -1;
/// Marks the key of a node that looks a service up for itself, and names no requester: the keys that the
/// hypervisor gives its connections never have this bit, but may equal a node's client id.
constexpr ValidationPool::Key kAskerForItself = ValidationPool::Key{1} << 63;

std::int64_t currentSecond() { return static_cast<std::int64_t>(getCurrentTime()); }

std::string readInstanceUrl(const std::string& body) {
  JSON::JIStream instances;
  instances.ParseView(body);
  return instances.ReadObject(kSharedKeywardInstance).ReadObject("KEYWARD").ReadStdString("url");
}

/// Empty unless the answer leaves no choice.
std::string readServiceUrl(const std::string& body) {
  const std::vector<JSON::JIStream> platforms = JSON::JIStream::ParseJSONArray(body);
  if (platforms.size() != 1) return {};
  const std::vector<JSON::JIStream> services = platforms.front().ReadObjects("services");
  return services.size() == 1 ? services.front().ReadStdString("url") : std::string();
}

std::string makeRegistryQuery(const std::string& tenant, const std::string& service) {
  if (tenant.empty() && service == kKeywardService)
    return std::string("/api/v1/platform/instance?id=") + kSharedKeywardInstance;
  return "/api/v1/platform/service/instance?platformId=" + HttpClient::EncodeURI(tenant) +
         "&serviceId=" + HttpClient::EncodeURI(service);
}

}  // namespace

AuthenticationNode::AuthenticationNode(const NodeSettings& settings)
    : LibraryNode(std::string(kAuthenticationPool), settings), cache_(kCacheCapacity, kCacheLifetime) {}

void AuthenticationNode::WatchUntilStopped() {
  // A node that has been told to stop may still be stuck in its calls.
  while (!IsStopped() || IsCalling()) {
    CheckWatchdog();
    stopped_.TimedWait(kWatchPeriodInMs);
  }
}

bool AuthenticationNode::IsCalling() const {
  const std::lock_guard lock(callsMutex_);
  return !deadlines_.empty();
}

void AuthenticationNode::CheckWatchdog() const {
  {
    const std::lock_guard lock(callsMutex_);
    if (deadlines_.empty() || currentSecond() <= *deadlines_.begin()) return;
  }
  // The compute thread is still at work, so no destructor may run.
  std::fflush(nullptr);
  std::_Exit(kExitKilled);
}

/// Our hypervisor has the nodes that it knows connect to us, and only they may use us: anybody else could
/// make us fetch whatever they like and read the answer. A peer that came by WebSocket, that has not
/// introduced itself, or that is numbered by another hypervisor is none of them.
bool AuthenticationNode::Serves(const Client& peer) {
  const ClientId id = peer.GetId();
  return !peer.IsWebSocket() && clientIdHypervisor(id) == kOwnHypervisorNumber && clientIdNumber(id) > 0 &&
         peer.GetChannelUid() != ChannelUid::undefined;
}

ResultCode AuthenticationNode::OnText(const StringView& text, Channel& channel) {
  const Client peer = ChannelImpl::Of(channel)->GetClient();
  // It gets nothing more, not even a report of its own.
  if (!Serves(peer)) {
    peer.Close();
    return kOk;
  }
  JSON::JIStream request;
  request.ParseView(text);
  JSON::JOStream answer;
  if (hasClientId(request)) writeClientId(answer, readClientId(request));
  if (request.Exist("registry")) {
    LookupBeside(request, std::move(answer), channel);
  } else {
    ValidateBeside(request, std::move(answer), channel);
  }
  return kOk;
}

/// The requester's key is the client id that the hypervisor gives each of its connections. They all come
/// through the hypervisor, as one source, and take their turns among themselves.
void AuthenticationNode::ValidateBeside(const JSON::JIStream& request, JSON::JOStream answer,
                                        Channel& channel) {
  Ticket ticket{request.ReadStdString("keywardURL"), request.ReadStdString("serviceURL"),
                request.ReadStdString("serviceTicket"), request.ReadInt32("timeoutInMilliseconds")};
  const ValidationPool::Key requester = hasClientId(request) ? readClientId(request) : 0;
  const std::uint64_t validation = ++lastValidation_;
  const auto job = [this, validation, ticket, answer]() mutable {
    ValidateTicket(ticket, answer);
    PrivateServices::PushDelayedCallback(
        *this, [this, validation, text = answer.ToString()] { Answer(validation, text); }, 0);
  };
  if (validations_.Submit(requester, {}, job)) {
    validating_.emplace(validation, channel);
    return;
  }
  answer.Add("keywardURL", ticket.keywardUrl)
      .Add("serviceURL", ticket.serviceUrl)
      .Add("serviceTicket", ticket.ticket)
      .Add("xml", "")
      .Add("internalReturnCode", kRefused);
  channel.AnswerText(answer.ToMessage());
}

void AuthenticationNode::ValidateTicket(const Ticket& ticket, JSON::JOStream& answer) {
  const HttpResponse response =
      GuardedGet(makeValidationUrl(ticket.keywardUrl, ticket.serviceUrl, ticket.ticket), ticket.timeoutMs);
  answer.Add("keywardURL", ticket.keywardUrl)
      .Add("serviceURL", ticket.serviceUrl)
      .Add("serviceTicket", ticket.ticket)
      .Add("xml", response.body)
      .Add("internalReturnCode", response.result);
}

void AuthenticationNode::Answer(std::uint64_t validation, const std::string& answer) {
  if (auto entry = validating_.extract(validation)) entry.mapped().AnswerText(answer);
}

/// The name of a lookup, which no two services share.
std::string AuthenticationNode::Service::Name() const { return registry + '\n' + tenant + '\n' + name; }

/// Like a ticket, each connection of the hypervisor, and each node that asks for itself, looks up one service
/// at a time, and they take their turns.
void AuthenticationNode::LookupBeside(const JSON::JIStream& request, JSON::JOStream answer,
                                      Channel& channel) {
  const Service service{request.ReadStdString("registry"), request.ReadStdString("tenant"),
                        request.ReadStdString("service")};
  answer.Add("pool", request.ReadStringView("pool"));
  Lookup lookup{channel, std::move(answer), JSON::JOStream(request.ReadObject("createNode"))};
  if (const std::optional<std::string> url = cache_.Lookup(service)) return AnswerLookup(lookup, *url);
  if (const auto asked = lookingUp_.find(service.Name()); asked != lookingUp_.end())
    return asked->second.push_back(std::move(lookup));

  const ValidationPool::Key requester = hasClientId(request)
                                            ? readClientId(request)
                                            : kAskerForItself | ChannelImpl::Of(channel)->GetClient().GetId();
  const int timeoutMs = request.ReadInt32("timeoutInMilliseconds");
  const auto job = [this, service, timeoutMs] {
    HttpResponse response =
        GuardedGet(service.registry + makeRegistryQuery(service.tenant, service.name), timeoutMs);
    PrivateServices::PushDelayedCallback(
        *this, [this, service, response] { AnswerLookups(service, response); }, 0);
  };
  Log::qzAuthRequestUrlFromRegistry(service.tenant, service.name);
  if (!lookups_.Submit(requester, {}, job)) {
    // It asks for another while one is under way: it learns nothing from this one.
    return AnswerLookup(lookup, {});
  }
  lookingUp_[service.Name()].push_back(std::move(lookup));
}

void AuthenticationNode::AnswerLookups(const Service& service, const HttpResponse& response) {
  const std::string url = ReadRegistryAnswer(service, response);
  const bool cacheable = !service.tenant.empty() && !service.name.empty();
  if (cacheable && !url.empty()) cache_.Insert(service, url);
  auto waiting = lookingUp_.extract(service.Name());
  if (!waiting) return;
  for (Lookup& lookup : waiting.mapped()) AnswerLookup(lookup, url);
}

void AuthenticationNode::AnswerLookup(Lookup& lookup, const std::string& url) {
  lookup.answer.Add("serviceURL", url).Add("createNode", std::move(lookup.createNode));
  lookup.channel.AnswerText(lookup.answer.ToMessage());
}

std::string AuthenticationNode::ReadRegistryAnswer(const Service& service, const HttpResponse& response) {
  if (response.body.empty()) {
    Log::qzAuthNoResponseFromRegistry(service.tenant, service.name, response.result);
    GetImpl().PublishErrorSilently(
        "no response has been received from Corvane (internal return code from ZRTHTTPClient: " +
        std::to_string(response.result) + ")");
    return {};
  }

  std::string url = service.tenant.empty() ? readInstanceUrl(response.body) : readServiceUrl(response.body);
  if (url.empty()) {
    Log::qzAuthErrorFromRegistry(service.tenant, service.name, response.result, response.body);
    GetImpl().PublishErrorSilently("unexpected answer received from Corvane: " + response.body);
  } else {
    Log::qzAuthUrlRetrievedFromRegistry(service.tenant, service.name, url);
  }
  return url;
}

HttpResponse AuthenticationNode::GuardedGet(std::string url, int timeoutMs) {
  std::multiset<std::int64_t>::iterator deadline;
  {
    const std::lock_guard lock(callsMutex_);
    deadline = deadlines_.insert(currentSecond() + timeoutMs / kMillisecondsPerGrantedSecond);
  }
  HttpResponse response = HttpAgent().Send({.url = std::move(url), .timeoutMs = timeoutMs});
  const std::lock_guard lock(callsMutex_);
  deadlines_.erase(deadline);
  return response;
}

}  // namespace QZ
