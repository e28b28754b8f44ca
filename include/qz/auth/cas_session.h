#pragma once

#include <memory>
#include <string>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/unicode_string.h>

namespace QZ {

class CASSessionImpl;

/// One user's session with a CAS server: it logs in once, keeps the ticket-granting cookie (TGC) and obtains
/// tickets with it. One thread at a time; sessions do not see each other's cookies.
///
/// Operations block, for up to a minute per exchange, and return kOk or kFail. A failure leaves the output
/// empty. Logins are logged, without any character of a credential.
class QZ_API CASSession {
 public:
  static constexpr const char* defaultServiceURL = "PRAXWEL";

  /// Logs in at once on behalf of `user` with a service's secret; `HasTGC` tells whether that worked.
  CASSession(StringView casURL, StringView serviceName, StringView serviceSecret, StringView user,
             StringView tenant);

  /// These log in when the first ticket is asked for.
  CASSession(StringView casURL, StringView user, StringView password);
  CASSession(StringView casURL, StringView transientToken);

  /// A session without credentials: it cannot obtain service or transient tickets.
  explicit CASSession(StringView casURL);

  CASSession(const CASSession&) = delete;
  CASSession& operator=(const CASSession&) = delete;
  ~CASSession();

  /// A ticket that proves the user to `service`. With an empty service a first call only logs in.
  ResultCode GetServiceTicket(StringView service, std::string& ticket);
  ResultCode GetServiceTicket(StringView service, ZRTUnicodeString& ticket);

  /// A token with which another session can log in as this user.
  ResultCode GetTransientTicket(StringView service, std::string& ticket);
  ResultCode GetTransientTicket(StringView service, ZRTUnicodeString& ticket);

  /// The one-time ticket that a password login has to present.
  ResultCode GetLoginTicket(std::string& loginTicket);
  ResultCode GetLoginTicket(ZRTUnicodeString& loginTicket);

  bool HasTGC() const;
  bool HasTGC(ZRTUnicodeString& value) const;
  bool HasTGCWithTenant() const;
  bool HasTGCWithTenant(ZRTUnicodeString& value) const;

  /// Makes later logins look for the tenant's own cookie too. False when `tenant` is empty or there is one.
  bool AddTenant(StringView tenant);

  /// Ends the session on the server; `HasTGC` does not change.
  ResultCode Logout();

 private:
  std::unique_ptr<CASSessionImpl> impl_;
};

}  // namespace QZ
