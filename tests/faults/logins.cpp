#include "logins.h"

#include <unistd.h>

#include "support/raw_peer.h"

namespace QZ::Testing {

JSON::JOStream validationOf(const std::string& ticket) {
  return members(R"({"_":"proxyValidate"})").Add("serviceURL", kPage).Add("serviceTicket", ticket);
}

void sendLogin(RawPeer& page, CasServer& cas, const std::string& user) {
  page.Send(validationOf(cas.IssueServiceTicket(user, kPage)));
}

void logIn(RawPeer& page, CasServer& cas, const std::string& user) {
  sendLogin(page, cas, user);
  page.Sync();
}

JSON::JIStream graphOnceLoggedIn(RawPeer& page) {
  JSON::JIStream graph = page.Ask(R"({"_":"graph"})");
  if (graph.Exist("credentials")) graph = page.Ask(R"({"_":"graph"})");
  return graph;
}

SlowCas::~SlowCas() {
  for (const int socket : strangers) ::close(socket);
}

std::size_t SlowCas::StrangersValidations() {
  std::size_t count = 0;
  for (const auto& request : cas.Http().Requests("/proxyValidate"))
    count += request.Parameter("ticket") == kBadTicket ? 1 : 0;
  return count;
}

}  // namespace QZ::Testing
