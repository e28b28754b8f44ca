/*
 * Fills the placeholders of a one-line template, which comes from a file looked up from
 * ZRTInstallPath or else is built in. Settings of a type other than kCloud give no command.
 */
#include "hypervisor/gate/message_bus_command.h"

#include <qz/core/environment.h>
#include <qz/core/file_io.h>
#include <qz/system/paths.h>

#include "auth/authentication_settings_impl.h"

namespace QZ {
namespace {

constexpr const char* kTemplateFile = "resources/QZMessageBusClient.txt";
constexpr const char* kBuiltInTemplate =
    "java -cp <classpath> -DQZLOG_JAVA=<logback> qz.messagebus.MessageBusClient <settings> <keyward>";

std::string readTemplate() {
  std::string text;
  readFile(Paths::SearchFile(getEnvAsString("ZRTInstallPath"), kTemplateFile), text);
  // Only the first line counts, up to a CR or LF; a text without either is taken whole. A text
  // that is empty or begins with a line break gives the built-in command.
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  return line.empty() ? kBuiltInTemplate : line;
}

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  // A template may leave out a placeholder; its value is then not used.
  if (const size_t position = text.find(placeholder); position != std::string::npos)
    text.replace(position, placeholder.size(), value);
}

}  // namespace

std::optional<std::string> buildMessageBusClientCommand(const AuthenticationSettingsImpl& authentication) {
  const CASSecretManagement& management = authentication.casSecretManagement;
  if (management.type != CASSecretManagement::Type::kCloud) return std::nullopt;
  std::string command = readTemplate();
  replaceFirst(command, "<classpath>", management.classpath);
  replaceFirst(command, "<logback>", management.logback);
  replaceFirst(command, "<settings>", management.settings);
  replaceFirst(command, "<keyward>", authentication.keywardURL);
  return command;
}

}  // namespace QZ
