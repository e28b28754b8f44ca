#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <qz/core/json/jistream.h>

namespace JSON {
class JOStream;
}

namespace QZ {

class CASSession;
class Granting;
class IdentityServices;

/// The tenant that a host name or a tenant text stands for: what precedes the first '-', in upper case.
std::string normalizeTenantId(std::string_view text);

/// Who a connection is. A copyable value without a lock: one thread at a time, except that
/// `StdKeywardURL` may be called on copies of one identity from any threads.
///
/// `services` answer registry look-ups and secret requests. They are not owned and may be null; those
/// requests then give nothing.
class ConnectionInfos {
 public:
  /// A peer known only by the host name that it presented.
  ConnectionInfos(IdentityServices* services, std::string host);

  /// From the object that `OnBehalfStream` writes.
  ConnectionInfos(IdentityServices* services, const JSON::JIStream& credentials);

  /// As if a CAS server had vouched for `casUser`.
  ConnectionInfos(std::string host, std::string casUser, std::string serviceURL, std::string uuid);

  /// A peer of which only the CAS server is known.
  explicit ConnectionInfos(std::string keywardURL);

  /// Takes the user from a ticket validation's answer. False unless that is a success that names a user.
  bool ParseCASAnswer(std::string_view xml, std::string keywardURL, std::string serviceURL);

  const JSON::JIStream& CASStream() const { return casStream_; }
  const std::string& StdCASUser() const { return casUser_; }
  const std::string& StdCASUserId() const { return casUserId_; }
  const std::string& StdCASUserUUID() const { return casUserUUID_; }
  const std::string& StdHost() const { return host_; }
  const std::string& StdTenantId() const { return tenantId_; }
  const std::string& StdServiceURL() const { return serviceURL_; }
  const std::string& StdRegistryURL() const { return registryURL_; }

  /// While only the registry is known this asks the registry, and blocks for its answer. The URL that it
  /// gives stays with this identity and every copy of it, so that the registry is asked once; while one
  /// look-up runs, callers on other copies wait for its outcome instead of asking again. A look-up that
  /// gives nothing is not remembered.
  const std::string& StdKeywardURL() const;

  bool HasSameUserAndTenant(const ConnectionInfos& other) const;
  bool DiffersInUserOrTenant(const ConnectionInfos& other) const { return !HasSameUserAndTenant(other); }

  /// Adds "credentials", "serviceURL" and "host", each unless it is empty.
  void OnBehalfStream(JSON::JOStream& out) const;

  void SetTenant(std::string_view tenant);

  /// Takes the service addresses and options of `granting`, if any; a Keyward URL already known stays.
  void ApplyGranting(const Granting* granting);

  /// Forgets the user, everything the CAS server said, and the services.
  void RemoveKeywardInfos();
  void RemoveTenant();

  // These two block while the services do the exchange.

  /// The URL of this tenant's `service` according to the registry, or empty.
  std::string ResolveServiceURL(const std::string& service) const;

  /// A session logged in for this user with the hypervisor's service secret; may be null or without TGC.
  std::unique_ptr<CASSession> RequestCASSessionBySecret() const;

 private:
  /// The Keyward URL that the registry gave, shared by the copies of an identity.
  struct ResolvedURL {
    std::mutex mutex;
    std::condition_variable settled;
    bool resolving = false;
    /// Written once, under `mutex`, from empty to the URL; never changed afterwards.
    std::string url;
  };

  bool ExtractCASFields();
  /// For a change of what decides the look-up: this identity stops sharing its copies' URL.
  void ForgetResolvedURL() { resolved_ = std::make_shared<ResolvedURL>(); }

  IdentityServices* services_ = nullptr;
  JSON::JIStream casStream_;
  std::string host_;
  std::string tenantId_;
  std::string casUser_;
  std::string casUserUUID_;
  std::string casUserId_;
  std::string keywardURL_;
  std::shared_ptr<ResolvedURL> resolved_ = std::make_shared<ResolvedURL>();
  std::string serviceURL_;
  std::string registryURL_;
  double timeoutInSeconds_ = 60.0;
  bool onPremiseMode_ = false;
};

}  // namespace QZ
