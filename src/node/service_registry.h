#pragma once

#include <optional>
#include <string>

namespace QZ {

class ContextImpl;

struct ServiceQuery {
  std::string registryUrl;
  std::string tenant;
  std::string service;
  double timeoutInSeconds;
};

/// Asks a registry, through a temporary node of `context` and the authentication node, for the URL of a
/// tenant's service. Blocks. Empty when the registry gives none; nothing when the temporary node cannot
/// start.
std::optional<std::string> lookUpService(ContextImpl& context, const ServiceQuery& query);

}  // namespace QZ
