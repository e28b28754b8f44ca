#include <utility>

#include <qz/node/node_settings.h>

#include "auth/connection_infos.h"

namespace QZ {

NodeSettings& NodeSettings::SetIdentifier(StringView identifier) {
  values_.identifier = identifier.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetPrivateIp(StringView address) {
  values_.privateIp = address.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetPodId(StringView podId) {
  values_.podId = podId.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetContainerized() {
  values_.containerized = true;
  return *this;
}

NodeSettings& NodeSettings::SetSocketPortForStrangers() {
  values_.socketPortForStrangers = true;
  return *this;
}

NodeSettings& NodeSettings::SetDirectConnection() {
  values_.directConnection = true;
  return *this;
}

NodeSettings& NodeSettings::SetEstimatedMemoryInMB(std::uint32_t megabytes) {
  values_.estimatedMemoryInMB = megabytes;
  return *this;
}

NodeSettings& NodeSettings::SetEstimatedGPUMemoryInMB(std::uint32_t megabytes) {
  values_.estimatedGPUMemoryInMB = megabytes;
  return *this;
}

NodeSettings& NodeSettings::SetConnectionType(ConnectionType type) {
  values_.listensOn = {};
  return AddConnectionType(type);
}

NodeSettings& NodeSettings::AddConnectionType(ConnectionType type) {
  const auto index = static_cast<std::size_t>(type);
  if (index < values_.listensOn.size()) values_.listensOn[index] = true;
  return *this;
}

NodeSettings& NodeSettings::SetShmSeed(std::uint32_t seed) {
  values_.shmSeed = seed;
  return *this;
}

NodeSettings& NodeSettings::SetSocketRange(StringView ports) {
  values_.socketRange = ports.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetSocketPort(int port) { return SetSocketRange(std::to_string(port)); }

NodeSettings& NodeSettings::SetWebSocketRange(StringView ports) {
  values_.webSocketRange = ports.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetWebSocketPort(int port) { return SetWebSocketRange(std::to_string(port)); }

NodeSettings& NodeSettings::SetOnlyLocal() {
  values_.onlyLocal = true;
  return *this;
}

NodeSettings& NodeSettings::SetCertificate(StringView path) {
  values_.certificate = path.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetPrivateKey(StringView path) {
  values_.privateKey = path.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetPublicAddress(StringView url) {
  values_.publicAddress = url.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetHostname(StringView hostname) {
  values_.hostname = hostname.ToString();
  return *this;
}

NodeSettings& NodeSettings::AddWebsocketHeader(StringView name, StringView value) {
  values_.headers += name.ToString() + ": " + value.ToString() + "\r\n";
  return *this;
}

NodeSettings& NodeSettings::SetAuthorizationHeader(StringView value) {
  return AddWebsocketHeader("Authorization", value);
}

NodeSettings& NodeSettings::SetProxyUrl(StringView proxies) {
  values_.proxy = proxies.ToString();
  return *this;
}

NodeSettings& NodeSettings::SetProxyAuthenticationCallback(ProxyAuthenticationCallback callback) {
  SetCallback(std::move(callback));
  return *this;
}

void NodeSettings::SetCallback(ProxyAuthenticationCallback callback) {
  values_.proxyAuthentication = std::move(callback);
}

NodeSettings& NodeSettings::SetCanDisconnectFromHypervisor(bool allowed) {
  values_.canDisconnectFromHypervisor = allowed;
  return *this;
}

NodeSettings& NodeSettings::SetLimitToCASUser(StringView user) {
  values_.casUser = user.ToString();
  return SetLimitToFirstCASUser();
}

NodeSettings& NodeSettings::SetLimitToFirstCASUser() {
  values_.limitToCASUser = true;
  return *this;
}

NodeSettings& NodeSettings::SetTenant(StringView tenant) {
  if (!values_.limitToTenant) values_.tenant = normalizeTenantId(tenant);
  return *this;
}

NodeSettings& NodeSettings::SetLimitToTenant(StringView tenant) {
  values_.tenant = tenant.ToString();
  return SetLimitToFirstTenant();
}

NodeSettings& NodeSettings::SetLimitToFirstTenant() {
  values_.limitToTenant = true;
  return *this;
}

NodeSettings& NodeSettings::SetTimeoutInSeconds(int seconds) {
  values_.timeoutInSeconds = seconds;
  return *this;
}

}  // namespace QZ
