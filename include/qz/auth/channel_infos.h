#pragma once

#include <memory>
#include <string>

#include <qz/core/export.h>
#include <qz/core/unicode_string.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class CASSession;
class ConnectionInfos;

/// The identity of a peer: its CAS user, its tenant and the services that vouched for it. Copies are
/// independent; one object is used by one thread at a time. Without an identity every text is empty.
class QZ_API ChannelInfos {
 public:
  /// Holds no identity, like a moved-from object.
  static const ChannelInfos none;

  /// An identity whose fields are all empty. This is not `none`.
  ChannelInfos();

  /// From the object that `OnBehalfStream` gives.
  explicit ChannelInfos(const JSON::JIStream& credentials);
  ChannelInfos(StringView host, StringView casUser, StringView serviceURL, StringView uuid);

  /// A copy of `identity`; a null pointer gives no identity.
  explicit ChannelInfos(const ConnectionInfos& identity);
  explicit ChannelInfos(const ConnectionInfos* identity);

  ChannelInfos(const ChannelInfos& other);
  ChannelInfos(ChannelInfos&& other) noexcept;
  ChannelInfos& operator=(const ChannelInfos& other);
  ChannelInfos& operator=(ChannelInfos&& other) noexcept;
  ~ChannelInfos();

  /// Identities compare by user and tenant only.
  bool operator==(const ChannelInfos& other) const;

  ZRTUnicodeString CASUser() const;
  ZRTUnicodeString CASUserId() const;
  ZRTUnicodeString CASUserUUID() const;
  ZRTUnicodeString Host() const;
  ZRTUnicodeString TenantId() const;
  ZRTUnicodeString ServiceURL() const;
  ZRTUnicodeString RegistryURL() const;
  const std::string& StdCASUser() const;
  const std::string& StdCASUserId() const;
  const std::string& StdCASUserUUID() const;
  const std::string& StdHost() const;
  const std::string& StdTenantId() const;
  const std::string& StdServiceURL() const;
  const std::string& StdRegistryURL() const;

  /// The CAS server. While only the registry is known this asks the registry, and blocks for its answer.
  ZRTUnicodeString KeywardURL() const;
  const std::string& StdKeywardURL() const;

  /// Asks the registry for the URL of this tenant's `service`; blocks. Empty on failure.
  ZRTUnicodeString GetURL(StringView service) const;
  std::string GetStdURL(StringView service) const;

  /// The CAS server's validation answer, as JSON.
  JSON::JIStream CASStream() const;

  /// The form in which an identity travels: {"credentials", "serviceURL", "host"}, without empty members.
  JSON::JOStream OnBehalfStream() const;

  /// Forgets the user and everything the CAS server said; the tenant stays.
  void RemoveKeywardInfos();

  /// Forgets the host and the tenant.
  void RemoveTenant();

  /// Logs in on behalf of this user with the hypervisor's service secret; blocks. The result may be null, or
  /// a session whose login failed.
  std::unique_ptr<CASSession> RequestCASSessionBySecret() const;

  /// For the library's own use; null without an identity.
  const ConnectionInfos* GetConnectionInfos() const { return identity_.get(); }

 private:
  std::unique_ptr<ConnectionInfos> identity_;
};

}  // namespace QZ
