#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

struct AuthenticationSettingsImpl;

/// Builds the "authentication" section of a hypervisor's settings, which needs either a Keyward URL or a
/// registry URL. Copies share one record.
class QZ_API AuthenticationSettings {
 public:
  AuthenticationSettings();
  explicit AuthenticationSettings(StringView keywardURL);

  // Moving shares too, so that no handle is ever without a record.
  AuthenticationSettings(const AuthenticationSettings&) = default;
  AuthenticationSettings& operator=(const AuthenticationSettings&) = default;

  /// The CAS server that validates every ticket.
  AuthenticationSettings& SetKeywardURL(StringView url);

  /// The registry that names each tenant's CAS server. Also turns the sub-process on, which a registry needs.
  AuthenticationSettings& SetRegistryURL(StringView url);

  AuthenticationSettings& SetTimeoutInSeconds(double seconds);

  /// Makes registry look-ups use the tenant "OnPremise".
  AuthenticationSettings& SetOnPremiseMode(bool onPremise);

  /// Validates tickets in an authentication node that runs as a process of its own.
  AuthenticationSettings& SetUseSubProcess(bool useSubProcess);
  AuthenticationSettings& SetAuthenticationNodePort(int port);

  /// For the library's own use.
  const std::shared_ptr<AuthenticationSettingsImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<AuthenticationSettingsImpl> impl_;
};

}  // namespace QZ
