#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/http_server.h"

namespace QZ::Testing {

/// The XML with which a CAS server accepts a ticket, or refuses it. The user's UUID is "uuid-" + user, and
/// the id "id-" + user.
std::string casSuccessXml(const std::string& user);
std::string casFailureXml();

/// Stands in for a CAS server and for the service registry. It checks every credential, and those that it
/// makes name their user: ST-1-ann, TT-2-ann (transient), TGT-3-ann-cas. Thread-safe.
///
/// Use `Http()` to see the requests, to delay them, or to make a path misbehave.
class CasServer {
 public:
  CasServer();

  std::string Url() const { return http_.Url(); }
  HttpServer& Http() { return http_; }

  void AddUser(const std::string& user, const std::string& password);
  /// A service that may log in on behalf of any user.
  void AddService(const std::string& name, const std::string& secret);
  /// What the registry answers for that tenant's service; for others it answers an empty list.
  void Register(const std::string& tenant, const std::string& service, const std::string& url);

  /// A ticket that "/proxyValidate" accepts once, for that service.
  std::string IssueServiceTicket(const std::string& user, const std::string& service);
  std::string IssueTransientToken(const std::string& user);

 private:
  using Request = HttpServer::Request;
  using Reply = HttpServer::Reply;

  struct Grant {
    std::string user;
    std::string service;
  };

  void Route(const std::string& path, Reply (CasServer::*handler)(const Request&));
  std::string Issue(const std::string& kind, const Grant& grant, const std::string& suffix = {});
  const Grant* Find(const std::string& kind, const std::string& credential) const;
  Reply OpenSession(const std::string& user, const std::string& service);

  Reply Login(const Request& request);
  Reply LoginByTransient(const Request& request);
  Reply TransientForSecret(const Request& request);
  Reply TransientForCookie(const Request& request);
  Reply Logout(const Request& request);
  Reply Validate(const Request& request);
  Reply LookUpService(const Request& request);

  std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::string> secrets_;
  std::map<std::pair<std::string, std::string>, std::string> registry_;
  std::map<std::string, Grant> grants_;
  int issued_ = 0;

  /// Last, so that its threads end before the rest goes.
  HttpServer http_;
};

}  // namespace QZ::Testing
