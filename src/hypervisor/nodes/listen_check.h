#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace JSON {
class JIStream;
}

namespace QZ {

class HypervisorSettingsImpl;

/// Why the endpoint that a node of `pool` declares goes against the network settings; nothing when it is
/// acceptable. What another hypervisor passes on has been checked there.
std::optional<std::string> checkListenDeclaration(const JSON::JIStream& declaration, std::string_view pool,
                                                  const HypervisorSettingsImpl& settings);

}  // namespace QZ
