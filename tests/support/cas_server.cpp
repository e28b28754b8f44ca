/*
 * Plays a CAS server and a service registry over HTTP, with every credential kept in one table,
 * `grants_`. Each path runs its handler under `mutex_`, which Route takes. A browser-like login
 * asks for an LT, posts it with name and password, and gets a session cookie and, if it named a
 * service, a redirect with an ST. Validate then exchanges that ST for the user's XML. The other
 * ways in trade a secret or a cookie for a TT, which LoginByTransient turns into a session.
 */
#include "support/cas_server.h"

namespace QZ::Testing {
namespace {

HttpServer::Reply refusal() { return {401, R"({"error":"refused"})"}; }

// Nothing is escaped here, so both texts must be free of quotes and backslashes.
HttpServer::Reply token(const std::string& member, const std::string& value) {
  return {200, "{\"" + member + "\":\"" + value + "\"}"};
}

bool holds(const std::map<std::string, std::string>& table, const std::string& key,
           const std::string& value) {
  // An unknown key has to fail before `at`, which would throw. An unknown user thus gets the same
  // refusal as a wrong password.
  return table.contains(key) && table.at(key) == value;
}

std::string serviceResponse(const std::string& content) {
  return "<?xml version='1.0'?>\n<cas:serviceResponse xmlns:cas='urn:cas'>\n" + content +
         "\n</cas:serviceResponse>\n";
}

}  // namespace

std::string casSuccessXml(const std::string& user) {
  return serviceResponse("<cas:authenticationSuccess><cas:user>" + user + "</cas:user><cas:attributes>" +
                         "<cas:user_uuid>uuid-" + user + "</cas:user_uuid><cas:userId>id-" + user +
                         "</cas:userId></cas:attributes></cas:authenticationSuccess>");
}

std::string casFailureXml() {
  return serviceResponse(
      "<cas:authenticationFailure code='INVALID_TICKET'>unknown</cas:authenticationFailure>");
}

CasServer::CasServer() {
  Route("/login", &CasServer::Login);
  Route("/api/login/cas/transient", &CasServer::LoginByTransient);
  Route("/api/v2/batch/ticket", &CasServer::TransientForSecret);
  Route("/api/authenticated/cas/transient", &CasServer::TransientForCookie);
  Route("/logout", &CasServer::Logout);
  Route("/proxyValidate", &CasServer::Validate);
  Route("/api/v1/platform/service/instance", &CasServer::LookUpService);
}

void CasServer::AddUser(const std::string& user, const std::string& password) {
  const std::lock_guard lock(mutex_);
  passwords_[user] = password;
}

void CasServer::AddService(const std::string& name, const std::string& secret) {
  const std::lock_guard lock(mutex_);
  secrets_[name] = secret;
}

void CasServer::Register(const std::string& tenant, const std::string& service, const std::string& url) {
  const std::lock_guard lock(mutex_);
  registry_[{tenant, service}] = url;
}

// For callers outside the handlers. A handler calls Issue itself, since it already runs under
// `mutex_`, and locking that a second time would deadlock.
std::string CasServer::IssueServiceTicket(const std::string& user, const std::string& service) {
  const std::lock_guard lock(mutex_);
  return Issue("ST", {user, service});
}

std::string CasServer::IssueTransientToken(const std::string& user) {
  const std::lock_guard lock(mutex_);
  return Issue("TT", {user, ""});
}

void CasServer::Route(const std::string& path, Reply (CasServer::*handler)(const Request&)) {
  http_.Route(path, [this, handler](const Request& request) {
    // Held for the whole handler, so Issue and Find need no lock of their own, and a pointer from
    // Find stays good until the handler itself erases the entry.
    const std::lock_guard lock(mutex_);
    return (this->*handler)(request);
  });
}

std::string CasServer::Issue(const std::string& kind, const Grant& grant, const std::string& suffix) {
  // One counter serves all kinds, so no two credentials are equal even for the same user. A first
  // login token, which has no user, is "LT-1-"; if ann then posts it, she gets TGT-2-ann-cas and
  // ST-3-ann.
  const std::string credential = kind + "-" + std::to_string(++issued_) + "-" + grant.user + suffix;
  grants_[credential] = grant;
  return credential;
}

const CasServer::Grant* CasServer::Find(const std::string& kind, const std::string& credential) const {
  // The prefix keeps the kinds apart: an ST sent where a TGT is wanted is not found, although it
  // is in the table.
  return credential.starts_with(kind + "-") && grants_.contains(credential) ? &grants_.at(credential)
                                                                            : nullptr;
}

CasServer::Reply CasServer::OpenSession(const std::string& user, const std::string& service) {
  // The session is made first, so its number is one below that of the ticket in the redirect.
  // Without a service there is nowhere to redirect to, and the reply stays a 200 with the cookie
  // alone.
  Reply reply{200, "", {"Set-Cookie: CASTGC=" + Issue("TGT", {user, ""}, "-cas") + "; Path=/; HttpOnly"}};
  if (service.empty()) return reply;
  // The ticket joins a query that is already there: "app?x=1" becomes "app?x=1&ticket=...", while
  // "app" becomes "app?ticket=...".
  const char* separator = service.find('?') == std::string::npos ? "?" : "&";
  reply.status = 302;
  reply.headers.push_back("Location: " + service + separator + "ticket=" + Issue("ST", {user, service}));
  return reply;
}

CasServer::Reply CasServer::Login(const Request& request) {
  if (request.Parameter("action") == "get_auth_params") return token("lt", Issue("LT", {}));

  const std::string service = request.Parameter("service");
  if (request.method == "POST") {
    const std::string user = request.Parameter("username");
    // The login token must have been issued here, but it is not tied to a user, as nobody is known
    // yet when it is made.
    const bool known =
        Find("LT", request.Parameter("lt")) && holds(passwords_, user, request.Parameter("password"));
    return known ? OpenSession(user, service) : refusal();
  }
  // Any other method asks for a ticket on the strength of the cookie. It comes back as JSON rather
  // than as a redirect, and only when the request says that it is an XMLHttpRequest.
  const Grant* session = Find("TGT", request.Cookie("CASTGC"));
  if (!session || request.Parameter("xrequestedwith") != "xmlhttprequest") return refusal();
  return token("access_token", Issue("ST", {session->user, service}));
}

CasServer::Reply CasServer::LoginByTransient(const Request& request) {
  const Grant* grant = Find("TT", request.Parameter("tgt"));
  return grant ? OpenSession(grant->user, request.Parameter("service")) : refusal();
}

CasServer::Reply CasServer::TransientForSecret(const Request& request) {
  if (!holds(secrets_, request.Header("wq-service-name"), request.Header("wq-service-secret")))
    return refusal();
  return token("access_token", Issue("TT", {request.Parameter("identifier"), ""}));
}

CasServer::Reply CasServer::TransientForCookie(const Request& request) {
  const Grant* session = Find("TGT", request.Cookie("CASTGC"));
  // Issue inserts into the map that `session` points into. That works because inserting into a
  // std::map leaves its other entries where they are.
  return session ? token("access_token", Issue("TT", *session)) : refusal();
}

CasServer::Reply CasServer::Logout(const Request& request) {
  // Erases this one entry; tickets issued from the session earlier stay in the table.
  return grants_.erase(request.Cookie("CASTGC")) > 0 ? Reply{} : refusal();
}

CasServer::Reply CasServer::Validate(const Request& request) {
  const Grant* grant = Find("ST", request.Parameter("ticket"));
  // A refusal is a 200 too, so clients have to read the XML. A ticket presented for the wrong
  // service is not used up and can still be validated for the right one.
  if (!grant || grant->service != request.Parameter("service")) return {200, casFailureXml()};
  // Built before the erase, which destroys the entry that `grant` points to.
  Reply reply{200, casSuccessXml(grant->user)};
  grants_.erase(request.Parameter("ticket"));
  return reply;
}

CasServer::Reply CasServer::LookUpService(const Request& request) {
  const auto found = registry_.find({request.Parameter("platformId"), request.Parameter("serviceId")});
  // A service registered with url "u" yields [{"services":[{"url":"u"}]}].
  return {200, found == registry_.end() ? "[]" : R"([{"services":[{"url":")" + found->second + R"("}]}])"};
}

}  // namespace QZ::Testing
