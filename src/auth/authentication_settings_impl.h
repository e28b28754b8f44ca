#pragma once

#include <string>
#include <vector>

#include <qz/core/string_view.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// How to run the external program that supplies the service secret.
struct CASSecretManagement {
  enum class Type { kNone = 0, kCloud = 1 };

  Type type = Type::kNone;
  std::string output;
  std::string classpath;
  std::string settings;
  std::string logback;
};

/// The "authentication" section of a hypervisor's settings, and the service secret that it holds at run time.
struct AuthenticationSettingsImpl {
  /// False when a key is unknown or its value of the wrong kind; `stopName`, unless null, then views that key
  /// inside `section`.
  bool Read(const JSON::JIStream& section, StringView* stopName);

  /// False, with a static text in `message`, when the settings contradict each other.
  bool Validate(StringView& message) const;

  /// The short form is what peers need in order to log in; the full form reads back with `Read`.
  /// Neither holds the service secret.
  void Serialize(JSON::JOStream& out, bool full) const { SerializeTo(keywardURL, out, full); }
  void SerializeTo(const std::string& keywardURLToWrite, JSON::JOStream& out, bool full) const;

  /// Whether the hypervisor that wrote `peer` authenticates at the same services.
  bool HasSameUrls(const JSON::JIStream& peer) const;

  /// The secret as {"name", "key"}.
  void WriteServiceSecret(JSON::JOStream& out) const;
  void ReadServiceSecret(const JSON::JIStream& in);

  std::string keywardURL;
  std::string registryURL;
  double timeoutInSeconds = 60.0;
  bool useSubProcess = false;
  bool onPremiseMode = false;
  int authNodePort = 2929;
  std::vector<std::string> monitoringUsers;
  CASSecretManagement casSecretManagement;
  std::string serviceName;
  std::string serviceSecret;
};

}  // namespace QZ
