#pragma once

#include <optional>
#include <string>

namespace QZ {

struct AuthenticationSettingsImpl;

/// The command line of the external program that supplies the service secret; nothing when the settings ask
/// for none. Values are inserted as they are: the operator quotes them where needed.
std::optional<std::string> buildMessageBusClientCommand(const AuthenticationSettingsImpl& authentication);

}  // namespace QZ
