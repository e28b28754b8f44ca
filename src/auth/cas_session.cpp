#include <utility>

#include <qz/auth/cas_session.h>
#include <qz/core/json/jistream.h>

#include "auth/http_agent.h"
#include "core/ascii.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

using Log::LoginKind;

/// A ticket, or nothing after a failure. A login without a service succeeds with an empty one.
using Ticket = std::optional<std::string>;

constexpr std::string_view kTgcName = "CASTGC";

/// Stands in events for a credential.
constexpr std::string_view kMask = "**";

/// The client's result in the event of a login that made no request.
constexpr int kNotSent = -1;

std::string encode(std::string_view value) { return HttpClient::EncodeURI(value); }

/// "service=..." between `before` and `after`, or nothing without a service.
std::string serviceParameter(std::string_view before, std::string_view service, std::string_view after = {}) {
  return service.empty() ? "" : std::string(before).append("service=").append(encode(service)).append(after);
}

/// The text of `member` in a JSON answer; nothing when that is a refusal or holds no such text.
Ticket readToken(const HttpResponse& response, const char* member) {
  JSON::JIStream answer;
  if (!response.IsAccepted() || !answer.ParseView(response.body)) return std::nullopt;
  if (!answer.ReadRawObject(member).starts_with('"')) return std::nullopt;
  std::string token = answer.ReadStdString(member);
  return token.empty() ? Ticket() : Ticket(std::move(token));
}

/// The parameter "ticket" of the URL that the answer redirects to.
std::string findServiceTicket(const HttpResponse& response) {
  for (std::string_view location : response.FindHeaderValues("location")) {
    std::string_view query = takeUntil(location, "#");
    takeUntil(query, "?");
    while (!query.empty()) {
      std::string_view parameter = takeUntil(query, "&");
      if (equalsIgnoringCase(takeUntil(parameter, "="), "ticket")) return std::string(parameter);
    }
  }
  return {};
}

/// The first cookie that the answer sets whose name begins with `prefix` and does not hold `exclusion`.
std::string findSetCookie(const HttpResponse& response, std::string_view prefix,
                          std::string_view exclusion = {}) {
  for (std::string_view header : response.FindHeaderValues("set-cookie")) {
    std::string_view pair = takeUntil(header, ";");
    const std::string_view name = takeUntil(pair, "=");
    const bool excluded = !exclusion.empty() && name.find(exclusion) != std::string_view::npos;
    if (startsWithIgnoringCase(name, prefix) && !excluded) return std::string(pair);
  }
  return {};
}

/// Logins that are answered by a token report no status for an answer without a body.
void logTokenResponse(LoginKind kind, const HttpResponse& response) {
  Log::qzCASSessionResponseEvent(kind, response.result,
                                 response.body.empty() ? HttpResponse::kNoStatus : response.status);
}

ResultCode handOver(const Ticket& ticket, std::string& out) {
  out = ticket.value_or("");
  return ticket ? kOk : kFail;
}

ResultCode handOver(const Ticket& ticket, ZRTUnicodeString& out) {
  out = fromUtf8String(ticket.value_or(""));
  return ticket ? kOk : kFail;
}

}  // namespace

/// URLs hold passwords and tokens, so none is ever logged.
class CASSessionImpl {
 public:
  struct Account {
    std::string user{};
    std::string password{};
    std::string transientToken{};
    std::string tenant{};
  };

  CASSessionImpl(StringView casURL, Account account)
      : casURL_(casURL.ToString()), account_(std::move(account)) {}

  const std::string& GetTgc() const { return tgc_; }
  const std::string& GetTenantTgc() const { return tenantTgc_; }

  bool AddTenant(std::string_view tenant) {
    if (tenant.empty() || !account_.tenant.empty()) return false;
    account_.tenant = tenant;
    return true;
  }

  Ticket GetServiceTicket(std::string_view service) {
    return tgc_.empty() ? Login(service) : LoginWithCookie(service);
  }

  Ticket GetTransientTicket(std::string_view service) {
    if (tgc_.empty() && !Login({})) return std::nullopt;
    return readToken(Get("/api/authenticated/cas/transient" + serviceParameter("?", service)),
                     "access_token");
  }

  Ticket GetLoginTicket() { return readToken(Get("/login?action=get_auth_params"), "lt"); }

  bool Logout() { return Get("/logout").IsAccepted(); }

  /// Trades the secret for a transient token, and that for a ticket-granting cookie.
  void LoginBySecret(const std::string& serviceName, const std::string& serviceSecret) {
    Log::qzCASSessionRequestEvent(LoginKind::kSecret, casURL_, kMask, serviceName + '/' + account_.user);
    HttpResponse response{.result = kNotSent};
    if (agent_.AddHeaders({{"WQ-Service-Name", serviceName}, {"WQ-Service-Secret", serviceSecret}})) {
      response = Get("/api/v2/batch/ticket?identifier=" + encode(account_.user));
    }
    if (const Ticket token = readToken(response, "access_token")) {
      account_.transientToken = *token;
      LoginByTransient({});
    }
    logTokenResponse(LoginKind::kSecret, response);
  }

 private:
  HttpResponse Get(const std::string& target) { return agent_.Send({.url = casURL_ + target}); }

  Ticket Login(std::string_view service) {
    if (!account_.user.empty() && !account_.password.empty()) return LoginByPassword(service);
    if (!account_.transientToken.empty()) return LoginByTransient(service);
    return std::nullopt;
  }

  Ticket LoginByPassword(std::string_view service) {
    Log::qzCASSessionRequestEvent(LoginKind::kPassword, casURL_, account_.user, service);
    HttpResponse response{.result = kNotSent};
    if (const Ticket loginTicket = GetLoginTicket()) {
      const std::string query = "lt=" + encode(*loginTicket) + "&username=" + encode(account_.user) +
                                "&password=" + encode(account_.password) + serviceParameter("&", service);
      response = agent_.Send({.method = HttpMethod::kPost, .url = casURL_ + "/login?" + query});
    }
    Log::qzCASSessionResponseEvent(LoginKind::kPassword, response.result, response.status);
    return GetCookieAndServiceTicket(response, service);
  }

  Ticket LoginByTransient(std::string_view service) {
    Log::qzCASSessionRequestEvent(LoginKind::kTransient, casURL_, kMask, service);
    const HttpResponse response = Get("/api/login/cas/transient?tgt=" + encode(account_.transientToken) +
                                      serviceParameter("&", service));
    Log::qzCASSessionResponseEvent(LoginKind::kTransient, response.result, response.status);
    return GetCookieAndServiceTicket(response, service);
  }

  Ticket LoginWithCookie(std::string_view service) {
    Log::qzCASSessionRequestEvent(LoginKind::kCookie, casURL_, kMask, service);
    const HttpResponse response =
        Get("/login?" + serviceParameter("", service, "&") + "xrequestedwith=xmlhttprequest");
    logTokenResponse(LoginKind::kCookie, response);
    return readToken(response, "access_token");
  }

  Ticket GetCookieAndServiceTicket(const HttpResponse& response, std::string_view service) {
    if (!response.IsAccepted()) return std::nullopt;

    tgc_ = findSetCookie(response, kTgcName, account_.tenant);
    if (!tgc_.starts_with("TGT-") || !tgc_.ends_with("-cas")) tgc_ = GetStaticCASTGC(kTgcName);
    if (!account_.tenant.empty()) {
      const std::string name = std::string(kTgcName) + '_' + account_.tenant;
      tenantTgc_ = findSetCookie(response, name);
      if (tenantTgc_.empty()) tenantTgc_ = GetStaticCASTGC(name);
    }

    std::string ticket = findServiceTicket(response);
    if (ticket.empty() && !service.empty()) return std::nullopt;
    return ticket;
  }

  /// A cookie that an earlier answer set or the program stored.
  std::string GetStaticCASTGC(std::string_view name) const {
    return agent_.FindCookie(casURL_, name).value_or("");
  }

  HttpAgent agent_{HttpAgent::Cookies::kPrivate};
  std::string casURL_;
  Account account_;
  std::string tgc_;
  std::string tenantTgc_;
};

using Account = CASSessionImpl::Account;

CASSession::CASSession(StringView casURL, StringView serviceName, StringView serviceSecret, StringView user,
                       StringView tenant)
    : impl_(std::make_unique<CASSessionImpl>(casURL,
                                             Account{.user = user.ToString(), .tenant = tenant.ToString()})) {
  impl_->LoginBySecret(serviceName.ToString(), serviceSecret.ToString());
}

CASSession::CASSession(StringView casURL, StringView user, StringView password)
    : impl_(std::make_unique<CASSessionImpl>(
          casURL, Account{.user = user.ToString(), .password = password.ToString()})) {}

CASSession::CASSession(StringView casURL, StringView transientToken)
    : impl_(std::make_unique<CASSessionImpl>(casURL, Account{.transientToken = transientToken.ToString()})) {}

CASSession::CASSession(StringView casURL) : impl_(std::make_unique<CASSessionImpl>(casURL, Account{})) {}

CASSession::~CASSession() = default;

ResultCode CASSession::GetServiceTicket(StringView service, std::string& ticket) {
  return handOver(impl_->GetServiceTicket(service), ticket);
}

ResultCode CASSession::GetServiceTicket(StringView service, ZRTUnicodeString& ticket) {
  return handOver(impl_->GetServiceTicket(service), ticket);
}

ResultCode CASSession::GetTransientTicket(StringView service, std::string& ticket) {
  return handOver(impl_->GetTransientTicket(service), ticket);
}

ResultCode CASSession::GetTransientTicket(StringView service, ZRTUnicodeString& ticket) {
  return handOver(impl_->GetTransientTicket(service), ticket);
}

ResultCode CASSession::GetLoginTicket(std::string& loginTicket) {
  return handOver(impl_->GetLoginTicket(), loginTicket);
}

ResultCode CASSession::GetLoginTicket(ZRTUnicodeString& loginTicket) {
  return handOver(impl_->GetLoginTicket(), loginTicket);
}

bool CASSession::HasTGC() const { return !impl_->GetTgc().empty(); }

bool CASSession::HasTGC(ZRTUnicodeString& value) const {
  value = fromUtf8String(impl_->GetTgc());
  return HasTGC();
}

bool CASSession::HasTGCWithTenant() const { return !impl_->GetTenantTgc().empty(); }

bool CASSession::HasTGCWithTenant(ZRTUnicodeString& value) const {
  value = fromUtf8String(impl_->GetTenantTgc());
  return HasTGCWithTenant();
}

bool CASSession::AddTenant(StringView tenant) { return impl_->AddTenant(tenant); }

ResultCode CASSession::Logout() { return impl_->Logout() ? kOk : kFail; }

}  // namespace QZ
