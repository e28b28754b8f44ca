#pragma once

#include <memory>
#include <string>

#include <qz/core/export.h>
#include <qz/core/unicode_string.h>

namespace JSON {
class JIStream;
}

namespace QZ {

/// A request for credentials: who asks, and which authentication service is to vouch for the answer.
class QZ_API Granting {
 public:
  Granting(const std::string& forWho, const std::string& keywardURL, const std::string& registryURL,
           double timeoutInSeconds, bool onPremiseMode);

  ZRTUnicodeString ForWho() const;
  const std::string& ForWhoStd() const { return forWho_; }

  /// The CAS server; empty when the registry is to be asked for it.
  ZRTUnicodeString KeywardURL() const;
  const std::string& KeywardURLStd() const { return keywardURL_; }

  /// The service registry; empty when the CAS server is given.
  ZRTUnicodeString RegistryURL() const;
  const std::string& RegistryURLStd() const { return registryURL_; }

  /// The time allowed for obtaining the credentials.
  double TimeoutInSeconds() const { return timeoutInSeconds_; }

  /// Whether registry look-ups use the tenant "OnPremise".
  bool OnPremiseMode() const { return onPremiseMode_; }

  /// Reads a "credentials" object into `slot`. A granting already there is replaced only by one with the same
  /// Keyward URL or the same registry URL (two empty URLs are the same); otherwise the result is false.
  static bool UnSerialize(const JSON::JIStream& credentials, std::unique_ptr<Granting>& slot);

 private:
  std::string forWho_;
  std::string keywardURL_;
  std::string registryURL_;
  double timeoutInSeconds_;
  bool onPremiseMode_;
};

}  // namespace QZ
