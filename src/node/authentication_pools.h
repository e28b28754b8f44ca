#pragma once

#include <string_view>

namespace QZ {

/// The node that talks to CAS servers and registries for its hypervisor.
inline constexpr std::string_view kAuthenticationPool = "qz.local.authentication";
/// The only nodes to which a hypervisor gives its service secret.
inline constexpr std::string_view kCredentialsPool = "qz.local.credentials";

}  // namespace QZ
