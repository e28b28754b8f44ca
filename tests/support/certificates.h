#pragma once

#include <string>

#include "support/temp_dir.h"

namespace QZ::Testing {

/// The files of one server.
struct ServerCertificate {
  std::string certificate;  ///< PEM.
  std::string privateKey;   ///< PEM.
  std::string bundle;       ///< Both, as PKCS#12 without a password.
};

/// A certificate authority made on the spot with the openssl command. Its files go with it. Throws on
/// failure.
class CertificateAuthority {
 public:
  CertificateAuthority();

  /// The root, in PEM. A process trusts it when SSL_CERT_FILE names it.
  std::string RootFile() const { return folder_.Path("root.pem"); }

  ServerCertificate Issue(const std::string& alternativeNames = "DNS:localhost,IP:127.0.0.1");

 private:
  TempDir folder_;
  int issued_ = 0;
};

/// The authority that this process and the children it starts from now on trust. The trust store is read once
/// for each process, so call this before anything uses TLS, and before starting threads.
CertificateAuthority& trustedAuthority();

/// A certificate of trustedAuthority() for localhost and 127.0.0.1; always the same one.
const ServerCertificate& localhostCertificate();

}  // namespace QZ::Testing
