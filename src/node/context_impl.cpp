/*
 * Keeps the state behind a context: the hypervisor's address, the callbacks, the HTTP getter and
 * the launched processes. The address comes from the constructor or else from the environment, can
 * be replaced later, and is handed to launched processes through the same variable. `mutex_` is
 * held just long enough to copy or swap what it guards, while the two turn mutexes stay locked
 * during a callback. A ticket check builds a URL, fetches the CAS answer through the getter and
 * parses it into an identity.
 */
#include "node/context_impl.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <qz/auth/http_client.h>
#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/log/log.h>

#include "auth/connection_infos.h"
#include "core/printable.h"
#include "core/time_format.h"
#include "core/whole_number.h"
#include "node/authentication_client.h"
#include "transport/url.h"

namespace QZ {
namespace {

constexpr char kPortVariable[] = "QZ_HYPERVISOR_PORT";
constexpr char kLoopback[] = "127.0.0.1";
/// An error line gives its time to the microsecond, with the leading zeros of the fraction.
constexpr int kMicrosecondDigits = 6;

int getByHttp(const std::string& url, std::string& response, int timeoutMs) {
  ZRTUnicodeString body;
  const int status = HttpClient().Get(ZRTUnicodeString(url), body, timeoutMs);
  response = toUtf8String(body);
  return status;
}

std::string errorPrefix(std::string_view category) {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  getCurrentTime(seconds, microseconds);
  const std::chrono::system_clock::time_point time{std::chrono::seconds(seconds) +
                                                   std::chrono::microseconds(microseconds)};
  return formatTime(time, TimeZone::kLocal, kMicrosecondDigits) + " [" + std::string(category) +
         "] [pid: " + std::to_string(getPid()) + "] ERROR: ";
}

}  // namespace

ContextImpl::ContextImpl(std::string address, Link link, Context::GrantingCallback grantingCallback)
    : link_(link),
      grantingCallback_(std::move(grantingCallback)),
      address_(address.empty() ? GetDefaultAddress() : address),
      httpGetter_(getByHttp) {
  // Recorded only when the variable supplied the address, so that `DescribeAddressFault` stays
  // silent about an address that the caller chose.
  if (address.empty()) portVariable_ = getEnvAsString(kPortVariable);
  initSimulation();
}

ContextImpl::~ContextImpl() { Log::Flush(); }

std::string ContextImpl::GetDefaultAddress() {
  std::string value = getEnvAsString(kPortVariable);
  if (value.starts_with("http://") || value.starts_with("https://")) return value;
  return std::string(kLoopback) + ":" + (value.empty() ? "-1" : value);
}

std::string ContextImpl::GetHypervisorAddress() const {
  const std::lock_guard lock(mutex_);
  return address_;
}

std::string ContextImpl::DescribeAddressFault() const {
  constexpr int kLastPort = 65535;
  std::optional<std::string> value;
  {
    const std::lock_guard lock(mutex_);
    value = portVariable_;
  }
  // No value means that the address did not come from the variable; an empty string means that it
  // should have, but the variable held nothing.
  if (!value) return {};
  if (value->starts_with("http://") || value->starts_with("https://")) {
    // Without a port, the URL means its scheme's, where a hypervisor seldom listens.
    const std::string_view authority = std::string_view(*value).substr(value->find("//") + 2);
    if (authority.substr(0, authority.find('/')).find(':') != std::string_view::npos) return {};
    return std::string(kPortVariable) + " '" + printable(*value) + "' names no port, so port " +
           std::to_string(parseUrl(*value).port) + " was tried";
  }
  const int port = parseWholeNumber(*value);
  // Both ends are valid ports; 0 and 70000 go on to the explanation below.
  if (port >= 1 && port <= kLastPort) return {};
  const std::string what = value->empty() ? "is not set" : "is '" + printable(*value) + "'";
  return std::string(kPortVariable) + " " + what +
         "; it must hold the socket port that 'QZHypervisor start' printed, as in " + kPortVariable +
         "=41234, or the hypervisor's URL, as in http://127.0.0.1:41234 (https:// for a socket port with "
         "TLS)";
}

int ContextImpl::GetHypervisorPort() const { return parseUrl(GetHypervisorAddress()).port; }

void ContextImpl::SetHypervisorAddress(std::string_view host, int port, bool secured) {
  const std::lock_guard lock(mutex_);
  address_ = (secured ? "https://" + std::string(host) : kLoopback) + ":" + std::to_string(port);
  // The address no longer stems from the variable, so faults in the variable must not be reported
  // any more.
  portVariable_.reset();
}

void ContextImpl::RegisterErrors(Context::ErrorCallback callback) {
  auto replacement = callback ? std::make_shared<const Context::ErrorCallback>(std::move(callback)) : nullptr;
  const std::lock_guard turn(errorTurn_);
  // `replacement` was declared before the lock, so the old callback is destroyed after the lock is
  // released.
  errorCallback_.swap(replacement);
}

void ContextImpl::PublishError(std::string_view message, std::string_view category) {
  // The mutex is recursive, so a callback may itself publish an error or register another
  // callback; other threads wait until it returns.
  const std::lock_guard turn(errorTurn_);
  // The copy keeps alive a callback that replaces itself.
  if (const auto callback = errorCallback_)
    (*callback)(errorPrefix(category.empty() ? kErrorCategory : category), message);
}

void ContextImpl::SetBinarySentObserver(PrivateServices::BinarySentObserver observer) {
  const std::lock_guard lock(mutex_);
  // The old observer ends up in the parameter and is destroyed after the unlock.
  binarySentObserver_.swap(observer);
}

PrivateServices::BinarySentObserver ContextImpl::GetBinarySentObserver() const {
  const std::lock_guard lock(mutex_);
  return binarySentObserver_;
}

LaunchResult ContextImpl::Execute(LaunchRequest request) {
  const std::string address = GetHypervisorAddress();
  const Url url = parseUrl(address);
  request.environment.try_emplace(kPortVariable, url.secure ? address : std::to_string(url.port));
  return processes_.Launch(request);
}

std::optional<ContextImpl::ServiceTicket> ContextImpl::CallGrantingCallback(const Granting& granting) {
  ZRTUnicodeString serviceUrl;
  ZRTUnicodeString ticket;
  // Held while the callback runs. Unlike `errorTurn_` it is not recursive, so the callback must
  // not lead to another granting call on its own thread.
  const std::lock_guard turn(grantingTurn_);
  if (!grantingCallback_ || grantingCallback_(granting, serviceUrl, ticket) != kOk) return std::nullopt;
  return ServiceTicket{toUtf8String(serviceUrl), toUtf8String(ticket)};
}

void ContextImpl::SetHttpGetter(PrivateServices::HttpGetter getter) {
  // A null getter restores the built-in one, so `httpGetter_` is never empty and can be called
  // without a check.
  if (!getter) getter = getByHttp;
  const std::lock_guard lock(mutex_);
  httpGetter_.swap(getter);
}

std::unique_ptr<ConnectionInfos> ContextImpl::ValidateProxyTicket(const std::string& keywardUrl,
                                                                  const std::string& serviceUrl,
                                                                  const std::string& ticket,
                                                                  const std::string& host, int& status,
                                                                  double timeoutInSeconds) {
  if (keywardUrl.empty() || ticket.empty()) return nullptr;
  std::string answer;
  status = FetchTicketVerdict(keywardUrl, serviceUrl, ticket, timeoutInSeconds, answer);
  return CreateConnectionInfos(keywardUrl, serviceUrl, host, answer);
}

int ContextImpl::FetchTicketVerdict(const std::string& keywardUrl, const std::string& serviceUrl,
                                    const std::string& ticket, double timeoutInSeconds,
                                    std::string& casAnswer) {
  std::unique_lock lock(mutex_);
  const PrivateServices::HttpGetter get = httpGetter_;
  // The getter runs on a copy and without the lock, since a slow request would otherwise block
  // every reader of the address.
  lock.unlock();
  return get(makeValidationUrl(keywardUrl, serviceUrl, ticket), casAnswer, toMilliseconds(timeoutInSeconds));
}

bool ContextImpl::RequestAuthentication(AuthenticationClient& client, ClientId requester,
                                        const TicketQuery& query) {
  return !query.keywardUrl.empty() && !query.ticket.empty() && client.SendTicketValidation(requester, query);
}

std::unique_ptr<ConnectionInfos> ContextImpl::CreateConnectionInfos(const std::string& keywardUrl,
                                                                    const std::string& serviceUrl,
                                                                    const std::string& host,
                                                                    std::string_view casAnswer) {
  auto identity = std::make_unique<ConnectionInfos>(this, host);
  if (!identity->ParseCASAnswer(casAnswer, keywardUrl, serviceUrl)) return nullptr;
  return identity;
}

std::shared_ptr<ContextImpl> CreateNoHypervisorContextImpl() {
  return std::make_shared<NoHypervisorContextImpl>();
}

std::string makeValidationUrl(const std::string& keywardUrl, const std::string& serviceUrl,
                              const std::string& ticket) {
  // Both values are encoded, since an "&" in the service URL would otherwise end the parameter
  // early.
  return keywardUrl + "/proxyValidate?ticket=" + HttpClient::EncodeURI(ticket) +
         "&service=" + HttpClient::EncodeURI(serviceUrl);
}

int toMilliseconds(double seconds) {
  // The minimum is taken as a double before the cast, because casting a value beyond the range of
  // int is undefined. 1.5 gives 1500, 0.0004 gives 0, and 3000000 gives 2147483647; NaN fails the
  // comparison and gives 0.
  return seconds > 0 ? static_cast<int>(std::min<double>(seconds * 1000, std::numeric_limits<int>::max()))
                     : 0;
}

}  // namespace QZ
