#pragma once

#include <optional>
#include <string>

#include <qz/core/json/jistream.h>

namespace QZ {

/// Asks a registry for the URL of a tenant's service.
struct ServiceQuery {
  std::string registryUrl;
  std::string tenant;
  std::string service;
  double timeoutInSeconds;
};

/// The registry's name for the CAS server, and for the one tenant of an installation on premises.
inline constexpr const char* kKeywardService = "keyward";
inline constexpr const char* kOnPremiseTenant = "OnPremise";

/// What an identity asks of the process that holds it. Each call blocks while a temporary node does the
/// exchange, and reports its own failures.
class IdentityServices {
 public:
  virtual ~IdentityServices() = default;

  /// The URL that the registry gives, or empty.
  virtual std::string ResolveServiceURL(const ServiceQuery& query) = 0;
  /// The hypervisor's {"name", "key"}, which is an empty object when it authenticates nobody; nothing when
  /// it could not be asked.
  virtual std::optional<JSON::JIStream> RequestServiceSecret() = 0;
};

}  // namespace QZ
