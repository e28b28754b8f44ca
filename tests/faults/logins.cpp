#include "logins.h"

#include "support/cas_server.h"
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

}  // namespace QZ::Testing
