/*
 * Runs CASSession against a local CasServer and checks the tickets, cookies, requests and events
 * that result. A session starts with one kind of credential; a login with it brings a
 * ticket-granting cookie, which later ticket requests use instead. The server keeps the requests
 * it received and lets a test script the reply of a path, while the recorder collects the event
 * texts, which are searched for credentials after each test. Cookies are also stored process-wide,
 * so several tests check that a session keeps to its own.
 */
#include <gmock/gmock.h>

#include <qz/auth/cas_session.h>
#include <qz/auth/http_client.h>

#include "support/cas_server.h"
#include "support/event_recorder.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::EndsWith;
using testing::MatchesRegex;

constexpr const char* kService = "https://tickets.example/a?x=1";
// Unescaped, the space, &, =, + and % would change the meaning of a form body, and é takes more
// than one byte in UTF-8. A login that succeeds with this password shows that it arrives intact.
constexpr const char* kPassword = "hush &=+%é";
constexpr const char* kTransientLogin = "/api/login/cas/transient";

// MatchesRegex compares the whole text, so the user's name must end the ticket.
auto isTicketOf(const std::string& user) { return MatchesRegex("ST-[0-9]+-" + user); }

/// The ticket, or "failed". Starts from an output that holds something, which must not survive.
std::string serviceTicket(CASSession& session, const char* service = kService) {
  std::string ticket = "stale";
  const ResultCode result = session.GetServiceTicket(service, ticket);
  EXPECT_THAT(result, testing::AnyOf(kOk, kFail));
  // The output is appended on failure, so a plain "failed" also proves that it was emptied; a
  // leftover would give "failedstale".
  return result == kOk ? ticket : "failed" + ticket;
}

// The result of HasTGC is dropped, so an empty string stands for a session without the cookie.
std::string tgcOf(const CASSession& session) {
  ZRTUnicodeString value;
  session.HasTGC(value);
  return toUtf8String(value);
}

class CASSessionTest : public testing::Test {
 protected:
  CASSessionTest() {
    cas_.AddUser("ann", kPassword);
    cas_.AddUser("bob", "hush-bob");
    cas_.AddService("batch", "hush-service");
  }

  // "hush" begins the passwords and service secrets used here, the wrong ones included, and the
  // other entries begin the tickets. A new test needs credentials with these prefixes to be
  // covered by this check.
  void TearDown() override {
    for (const char* credential : {"hush", "TGT-", "TT-", "ST-", "LT-"}) {
      EXPECT_FALSE(recorder_.Mentions(credential)) << credential;
    }
  }

  // The key is the user name for a password login and "**" for the other kinds, whose key is
  // itself a credential. The referer is the service, or "batch/bob" style names for a login by
  // secret.
  std::string RequestEvent(const std::string& kind, const std::string& key,
                           const std::string& referer) const {
    return "qzCASSessionRequestBy" + kind + "Event(" + cas_.Url() + ", " + key + ", " + referer + ")";
  }

  // The second number of the outcome is the HTTP status, as in "0, 302" or "0, 401"; "-1, -1"
  // stands for a login without a usable answer.
  static std::string ResponseEvent(const std::string& kind, const std::string& outcome) {
    return "qzCASSessionResponseBy" + kind + "Event(" + outcome + ")";
  }

  // Members are destroyed in reverse order, so the recorder outlives the server.
  EventRecorder recorder_;
  CasServer cas_;
};

TEST_F(CASSessionTest, LogsInByPasswordThenByCookie) {
  CASSession session(cas_.Url(), "ann", kPassword);
  // Constructing a session with a password sends nothing; the login waits for the first ticket
  // request.
  EXPECT_TRUE(cas_.Http().Requests().empty());

  EXPECT_THAT(serviceTicket(session), isTicketOf("ann"));
  EXPECT_THAT(tgcOf(session), MatchesRegex("TGT-[0-9]+-ann-cas"));
  EXPECT_THAT(serviceTicket(session, "other"), isTicketOf("ann"));

  // One request goes ahead of the password login, so index 1 is the login itself and index 2 the
  // request by cookie.
  EXPECT_EQ(cas_.Http().Requests().at(1).Parameter("service"), kService);
  EXPECT_EQ(cas_.Http().Requests().at(2).target, "/login?service=other&xrequestedwith=xmlhttprequest");
  EXPECT_THAT(recorder_.Texts(),
              ElementsAre(RequestEvent("Password", "ann", kService), ResponseEvent("Password", "0, 302"),
                          RequestEvent("Cookie", "**", "other"), ResponseEvent("Cookie", "0, 200")));
}

TEST_F(CASSessionTest, ATransientTicketLogsAnotherSessionIn) {
  CASSession first(cas_.Url(), "ann", kPassword);
  ZRTUnicodeString token;
  // This session has not logged in yet, so the call first does so by password, with an empty
  // service. That is why the event below has status 200 and not the 302 of a login that leads to a
  // service.
  ASSERT_EQ(first.GetTransientTicket("a b", token), kOk);
  EXPECT_EQ(cas_.Http().Requests().back().target, "/api/authenticated/cas/transient?service=a%20b");

  CASSession second(cas_.Url(), token);
  EXPECT_THAT(serviceTicket(second), isTicketOf("ann"));
  EXPECT_TRUE(second.HasTGC());
  EXPECT_THAT(recorder_.Texts(),
              ElementsAre(RequestEvent("Password", "ann", ""), ResponseEvent("Password", "0, 200"),
                          RequestEvent("Transient", "**", kService), ResponseEvent("Transient", "0, 302")));
}

TEST_F(CASSessionTest, AServiceSecretGoesWithOneRequestOnly) {
  CASSession session(cas_.Url(), "batch", "hush-service", "bob", "");
  EXPECT_TRUE(session.HasTGC());
  // The login by secret obtains a transient ticket and logs in with it, so the Transient events
  // lie between the two Secret events. All this happens in the constructor, unlike a login by
  // password.
  EXPECT_THAT(recorder_.Texts(),
              ElementsAre(RequestEvent("Secret", "**", "batch/bob"), RequestEvent("Transient", "**", ""),
                          ResponseEvent("Transient", "0, 200"), ResponseEvent("Secret", "0, 200")));
  EXPECT_THAT(serviceTicket(session), isTicketOf("bob"));

  std::vector<std::string> sent;
  for (const auto& request : cas_.Http().Requests()) {
    sent.push_back(request.Header("wq-service-name") + ":" + request.Header("wq-service-secret"));
  }
  // The three requests are the one for the secret, the transient login and the later one by
  // cookie. Headers that stayed set would show up in the second or third entry.
  EXPECT_THAT(sent, ElementsAre("batch:hush-service", ":", ":"));
  EXPECT_FALSE(CASSession(cas_.Url(), "batch", "hush-wrong", "bob", "").HasTGC());
}

TEST_F(CASSessionTest, MakesNoRequestWithoutUsableCredentials) {
  // A line break in a header value would end the line and turn the rest into another header, so
  // such names and secrets must be refused before sending. The s suffix keeps the null character
  // of "x\0", where a plain literal would end after the x.
  for (const std::string& bad : {"x\r\nX-Admin: 1"s, "x\n"s, "x\r"s, "x\0"s}) {
    EXPECT_FALSE(CASSession(cas_.Url(), bad, "hush-service", "bob", "").HasTGC());
    EXPECT_FALSE(CASSession(cas_.Url(), "batch", bad, "bob", "").HasTGC());
  }
  EXPECT_EQ(recorder_.Texts().back(), ResponseEvent("Secret", "-1, -1"));

  CASSession anonymous(cas_.Url());
  std::string token;
  EXPECT_EQ(serviceTicket(anonymous), "failed");
  EXPECT_EQ(anonymous.GetTransientTicket("", token), kFail);
  // The count covers the whole test, so the eight refused logins above sent nothing either.
  EXPECT_TRUE(cas_.Http().Requests().empty());
}

TEST_F(CASSessionTest, SessionsOfOneProcessNeverActForEachOther) {
  CASSession ann(cas_.Url(), "ann", kPassword);
  CASSession bob(cas_.Url(), "bob", "hush-bob");
  // The first round logs both in by password and the second uses their cookies. By then bob's
  // cookie is the latest one stored for this server, so ann would get a ticket for bob if her
  // session relied on the shared store.
  for (int round = 0; round < 2; ++round) {
    EXPECT_THAT(serviceTicket(ann), isTicketOf("ann"));
    EXPECT_THAT(serviceTicket(bob), isTicketOf("bob"));
  }
  std::string text;
  EXPECT_EQ(ann.GetTransientTicket("", text), kOk);
  EXPECT_THAT(text, EndsWith("-ann"));
  EXPECT_TRUE(HttpClient::GetCookie(cas_.Url(), "CASTGC", text));
  // The shared store holds the cookie of the last login, even after ann's request in between.
  EXPECT_EQ(text, tgcOf(bob));

  // The right cookie for bob is in the process, but a session with a wrong password must not
  // profit from it, with a service or without.
  CASSession intruder(cas_.Url(), "bob", "hush-wrong");
  EXPECT_EQ(serviceTicket(intruder), "failed");
  EXPECT_EQ(serviceTicket(intruder, ""), "failed");
  EXPECT_EQ(recorder_.Texts().back(), ResponseEvent("Password", "0, 401"));
  EXPECT_FALSE(intruder.HasTGC());
  EXPECT_EQ(intruder.Logout(), kFail);

  // A login that brings no cookie does not pick up the last user's.
  cas_.Http().Route(kTransientLogin, HttpServer::Reply{});
  CASSession bare(cas_.Url(), "token");
  // With an empty service no ticket is expected, so the login counts as a success and the ticket
  // is merely empty.
  EXPECT_EQ(serviceTicket(bare, ""), "");
  EXPECT_FALSE(bare.HasTGC());

  EXPECT_EQ(ann.Logout(), kOk);
  // Logout ends the login at the server but leaves the cookie in the session. The next ticket
  // request then fails instead of logging in again by password, and bob's login is unaffected.
  EXPECT_TRUE(ann.HasTGC());
  EXPECT_EQ(serviceTicket(ann), "failed");
  EXPECT_THAT(serviceTicket(bob), isTicketOf("bob"));
}

TEST_F(CASSessionTest, ACookieThatTheProgramStoredServesUntilTheSessionHasItsOwn) {
  // Another host name than the other tests use, since this cookie stays in the process.
  const std::string url = "http://localhost" + cas_.Url().substr(cas_.Url().rfind(':'));
  ASSERT_TRUE(HttpClient::SetCookie(url, "CASTGC", "preset"));
  CASSession ann(url, "ann", kPassword);
  EXPECT_THAT(serviceTicket(ann), isTicketOf("ann"));
  EXPECT_THAT(serviceTicket(ann), isTicketOf("ann"));
  // Having no cookie of its own yet, the session sends the stored one first. The server does not
  // know "preset", so the password login follows.
  EXPECT_EQ(cas_.Http().Requests().front().Cookie("CASTGC"), "preset");

  cas_.Http().Route(kTransientLogin, HttpServer::Reply{});
  CASSession bare(url, "token");
  serviceTicket(bare, "");
  // A session without its own cookie reports the one that the program set, and ann's logins at the
  // same URL have not replaced it. A cookie left by another session's login is not reported, as
  // the previous test shows.
  EXPECT_EQ(tgcOf(bare), "preset");
}

TEST_F(CASSessionTest, ReadsTheTicketAndTheCookieOnlyWhereTheyBelong) {
  // The first row surrounds the real parameter with lookalikes: "ticket=a" stands in the path, and
  // "myticket" and "tickets" merely contain the name. A fragment ends the value, so "T2#part"
  // gives T2, and a ticket behind the # does not count. Header names match in any case but must
  // match whole. A 400 answer gives nothing even when both headers are well formed.
  const struct {
    int status;
    std::vector<std::string> headers;
    const char* ticket;
    const char* tgc;
  } cases[] = {
      {302,
       {"LOCATION: /ticket=a?myticket=b&tickets=c&ticket=T1&x=y", "set-cookie: CASTGC=TGT-1-cas"},
       "T1",
       "TGT-1-cas"},
      {302, {"Location: /?ticket=T2#part", "Set-Cookie: CASTGC2=TGT-2-cas; Path=/"}, "T2", "TGT-2-cas"},
      {302, {"Location: /a#b?ticket=T3", "Set-Cookie: CASTGC2=forged"}, "failed", ""},
      {302, {"Content-Location: /?ticket=T4", "X-Set-Cookie: CASTGC=TGT-4-cas"}, "failed", ""},
      {302, {"Location: /?ticket=", "Set-Cookie: other=CASTGC=TGT-5-cas"}, "failed", ""},
      {400, {"Location: /?ticket=T6", "Set-Cookie: CASTGC=TGT-6-cas"}, "failed", ""},
  };
  for (const auto& [status, headers, ticket, tgc] : cases) {
    // Each row gets a new session at the same server, so the rows that expect no cookie also show
    // that those of earlier rows are not picked up.
    cas_.Http().Route(kTransientLogin, {status, "", headers});
    CASSession session(cas_.Url(), "token");
    EXPECT_EQ(serviceTicket(session), ticket) << headers[0];
    EXPECT_EQ(tgcOf(session), tgc) << headers[1];
  }
}

TEST_F(CASSessionTest, KeepsTheTenantsCookieApart) {
  cas_.Http().Route(kTransientLogin,
                    {200, "", {"Set-Cookie: CASTGC_ACME=TGT-acme-cas", "Set-Cookie: CASTGC=TGT-1-cas"}});
  CASSession session(cas_.Url(), "token");
  // An empty tenant is refused, and so is a second one once a tenant is set.
  EXPECT_FALSE(session.AddTenant(""));
  EXPECT_TRUE(session.AddTenant("ACME"));
  EXPECT_FALSE(session.AddTenant("OTHER"));
  serviceTicket(session, "");

  ZRTUnicodeString tenantTgc;
  // CASTGC_ACME comes first and also begins with CASTGC, yet it must not be taken for the plain
  // cookie.
  EXPECT_TRUE(session.HasTGCWithTenant(tenantTgc));
  EXPECT_EQ(toUtf8String(tenantTgc), "TGT-acme-cas");
  EXPECT_EQ(tgcOf(session), "TGT-1-cas");
}

TEST_F(CASSessionTest, AnUnusableAnswerIsAFailureAndEmptiesTheOutput) {
  CASSession loggedIn(cas_.Url(), "ann", kPassword);
  serviceTicket(loggedIn);
  // In turn: no JSON, an empty body, an empty "lt" with a number as token, good JSON under an
  // error status, and good JSON cut short of its announced 99 bytes.
  const HttpServer::Reply replies[] = {
      {200, "<html>"},
      {200, ""},
      {200, R"({"lt":"","access_token":12345})"},
      {500, R"({"lt":"a","access_token":"b"})"},
      {200, R"({"lt":"a","access_token":"b"})", {"Content-Length: 99"}},
  };
  for (const HttpServer::Reply& reply : replies) {
    SCOPED_TRACE(reply.body);
    // Replacing the routes after the login above leaves loggedIn with a valid cookie, so its
    // failures come from the answers alone.
    cas_.Http().Route("/login", reply);
    cas_.Http().Route("/api/authenticated/cas/transient", reply);
    EXPECT_EQ(serviceTicket(loggedIn), "failed");

    std::string loginTicket = "stale";
    ZRTUnicodeString token("stale");
    EXPECT_EQ(loggedIn.GetLoginTicket(loginTicket), kFail);
    EXPECT_EQ(loggedIn.GetTransientTicket("", token), kFail);
    EXPECT_EQ(loginTicket + toUtf8String(token), "");

    CASSession fresh(cas_.Url(), "ann", kPassword);
    // No ticket is asked for here, so the failure is that of the login itself.
    EXPECT_EQ(serviceTicket(fresh, ""), "failed");
    EXPECT_EQ(recorder_.Texts().back(), ResponseEvent("Password", "-1, -1"));
  }
}

}  // namespace
}  // namespace QZ::Testing
