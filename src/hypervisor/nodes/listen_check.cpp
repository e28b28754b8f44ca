#include "hypervisor/nodes/listen_check.h"

#include <fmt/format.h>

#include <filesystem>

#include <qz/core/json/jistream.h>

#include "auth/authentication_settings_impl.h"
#include "hypervisor/graph/node_listeners.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "transport/port_ranges.h"

namespace QZ {
namespace {

using Complaint = std::optional<std::string>;

Complaint checkSeed(const JSON::JIStream& declaration) {
  if (!declaration.Exist("shm")) return R"(Missing required key "shm")";
  if (declaration.ReadUint32("shm") == 0) return "Invalid shm seed";
  return std::nullopt;
}

Complaint checkPort(const JSON::JIStream& declaration, bool onlyLocal, std::string_view invalid,
                    std::string_view range) {
  if (onlyLocal && !declaration.ReadBoolean("onlyLocal"))
    return "Node should only listen on local interfaces";
  if (!declaration.Exist("port")) return R"(Missing required key "port")";
  const int32_t port = declaration.ReadInt32("port");
  if (port < 1) return fmt::format("{}{}", invalid, port);
  if (!PortRanges(range).Contains(port)) return fmt::format("{}{} (expected {})", invalid, port, range);
  return std::nullopt;
}

/// Under process services the authentication node has a fixed port of its own, outside the range.
bool isAuthenticationPort(int32_t port, std::string_view pool, const HypervisorSettingsImpl& settings) {
  return pool == kAuthenticationPool && settings.processServices && settings.authentication &&
         port == settings.authentication->authNodePort;
}

std::string canonical(const std::string& path) {
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  return error ? path : resolved.string();
}

Complaint checkPath(std::string_view what, const std::string& declared, const std::string& configured) {
  const std::string given = canonical(declared);
  const std::string expected = canonical(configured);
  if (given == expected) return std::nullopt;
  return fmt::format("{}{}' does not match the expected path '{}'", what, given, expected);
}

Complaint checkTls(const JSON::JIStream& declaration, bool expected, const HypervisorSettingsImpl& settings) {
  if (declaration.ReadBoolean("ssl") != expected)
    return expected ? "Expected SSL settings" : "Unexpected SSL settings";
  if (!expected) return std::nullopt;
  if (auto complaint =
          checkPath("Certificate path '", declaration.ReadStdString("certificate"), settings.certificate)) {
    return complaint;
  }
  return checkPath("Private key path '", declaration.ReadStdString("privateKey"), settings.privateKey);
}

}  // namespace

std::optional<std::string> checkListenDeclaration(const JSON::JIStream& declaration, std::string_view pool,
                                                  const HypervisorSettingsImpl& settings) {
  if (declaration.Exist("distant")) return std::nullopt;

  const std::optional<ConnectionKind> kind = toConnectionKind(declaration.ReadInt32("type"));
  Complaint complaint;
  bool tlsExpected = false;
  if (kind == ConnectionKind::kSharedMemory) {
    complaint = checkSeed(declaration);
  } else if (kind == ConnectionKind::kSocket) {
    const bool anyPort = isAuthenticationPort(declaration.ReadInt32("port"), pool, settings);
    complaint = checkPort(declaration, settings.SocketsListenOnLoopbackOnly(),
                          "Invalid port: ", anyPort ? "" : settings.socketRange);
    tlsExpected = settings.sslForSocket && !settings.certificate.empty();
  } else if (kind == ConnectionKind::kWebSocket) {
    complaint = checkPort(declaration, settings.WebSocketsListenOnLoopbackOnly(),
                          "Invalid ws port: ", settings.webSocketRange);
    tlsExpected = !settings.certificate.empty();
  }
  return complaint ? complaint : checkTls(declaration, tlsExpected, settings);
}

}  // namespace QZ
