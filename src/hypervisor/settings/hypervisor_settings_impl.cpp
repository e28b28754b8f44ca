/*
 * Keeps the settings in two forms: typed fields for use at run time, and a JSON document that
 * records what the setters were given. A setter usually writes the document first and then moves
 * the value into its field. Some fields are derived from others, such as the number of web socket
 * ports, the load levels and the loopback flags, and must be kept in step with their sources.
 * Pools are added to the maps and to the document together, but removed from the maps alone.
 */
#include "hypervisor/settings/hypervisor_settings_impl.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include <qz/core/environment.h>

#include "auth/authentication_settings_impl.h"
#include "core/json/optional_members.h"
#include "core/whole_number.h"
#include "hypervisor/settings/settings_reader.h"
#include "system/command_line.h"
#include "transport/port_ranges.h"

namespace QZ {
namespace {

constexpr const char* kNetwork = "network";
constexpr const char* kDeployment = "deploymentInfos";
constexpr const char* kProvisioning = "processProvisioning";
constexpr const char* kLoopback = "127.0.0.1";

/// Whether `address` names this machine's loopback interface: "localhost", 127.0.0.0/8, ::1, or the IPv6
/// form of an IPv4 loopback address.
bool isLoopbackAddress(const std::string& address) {
  constexpr std::uint8_t kLoopbackNetwork = 127;
  if (address == "localhost") return true;
  in_addr ipv4{};
  if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1) return (ntohl(ipv4.s_addr) >> 24) == kLoopbackNetwork;
  // Accepts the bracketed form, as in "[::1]". The test of the size leaves "[]" whole, which then
  // fails to parse.
  const std::string bare = address.size() > 2 && address.front() == '[' && address.back() == ']'
                               ? address.substr(1, address.size() - 2)
                               : address;
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, bare.c_str(), &ipv6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&ipv6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[12] == kLoopbackNetwork;
}

/// The ports of the map as a range text, with consecutive ones gathered: "801-802,804".
std::string describePorts(const std::map<int, std::string>& ports) {
  std::vector<std::pair<int, int>> runs;
  for (const auto& [port, uri] : ports) {
    // Relies on the map being sorted by port. For 801, 802 and 804, the first opens a run, 802
    // extends it because the run ends at 801, and 804 opens a new one because 802 is not 803.
    if (runs.empty() || runs.back().second != port - 1) runs.emplace_back(port, port);
    runs.back().second = port;
  }
  std::string text;
  for (const auto& [first, last] : runs) {
    if (!text.empty()) text += ',';
    text += first == last ? std::to_string(first) : fmt::format("{}-{}", first, last);
  }
  return text;
}

void recordPool(HypervisorSettingsImpl& settings, const std::vector<std::string>& names,
                const PoolSettings& pool) {
  const JSON::JIStream recorded = settings.document.GetSection(kProvisioning);
  std::vector<JSON::JOStream> elements;
  // The list of pools can only be replaced as a whole, so the elements recorded so far are copied
  // and written back with the new one.
  for (const JSON::JIStream& element : recorded.ReadObjects("pools")) elements.emplace_back(element);

  JSON::JOStream section(recorded);
  // The reference holds only while the vector does not grow; add nothing to `elements` before the
  // new one is filled.
  JSON::JOStream& element = elements.emplace_back();
  element.Add("names", names);
  // The criterion is given the section as well as the element, so the section has to be stored
  // after this call.
  pool.criterion.SerializeV2(section, element);
  pool.WriteLimits(element, settings.GetDefaultMinNumberOfAvailableNodes());
  if (!settings.processServices) pool.launcher.Serialize(element);

  section.Add("pools", elements);
  settings.document.Set(kProvisioning, section);
}

}  // namespace

void ElasticScalabilitySettings::SetUpdateInSeconds(double seconds) {
  // A smaller value leaves the former period in place, and so does NaN, for which the comparison
  // is false.
  if (seconds >= 1.0) updateInSeconds = seconds;
}

std::string ElasticScalabilitySettings::BuildArguments() const {
  // Known groups select the short form, for example "3 -startFrom0" for version 3.
  if (!groupOfPool.empty()) return fmt::format("{} -startFrom0", version);
  // An empty path is not quoted, so that no empty pair of quotes ends up among the arguments.
  return fmt::format("{} {} {} {} {}", version, pool, function, functionVersion,
                     installPath.empty() ? installPath : quoteArgument(installPath));
}

HypervisorSettingsImpl::HypervisorSettingsImpl() {
  const std::string testRunner = getEnvAsString("MKQTE_PID");
  // Without the variable, the defaults stay. With it, the loop runs at a short period but
  // tolerates long delays.
  if (testRunner.empty()) return;
  loopPeriodInSeconds = 0.5;
  loopDelayThresholdInSeconds = 60.0;
  linkRepairMaxTries = 6;
  parentPid = parseWholeNumber(testRunner);
  // Must come after `parentPid` is set, since the levels depend on `HasParentPid()`.
  loadLevels = LoadLevels(AutoScalingStrategy::Type::kCloud, HasParentPid());
}

void HypervisorSettingsImpl::SetPublicAddress(std::string address) {
  // Recorded before the move, which leaves `address` without a usable value. The other setters for
  // texts keep the same order.
  document.Set(kNetwork, "publicAddress", address);
  publicAddress = std::move(address);
}

void HypervisorSettingsImpl::SetPrivateIP(std::string address) {
  document.Set(kNetwork, "privateIP", address);
  privateIP = std::move(address);
}

void HypervisorSettingsImpl::SetOnlyLocalConnection() {
  // Only the flag is recorded, not the addresses that it forces.
  document.Set(kNetwork, "onlyLocalConnection", true);
  onlyLocalConnection = true;
  socketsOnLoopbackOnly = true;
  webSocketsOnLoopbackOnly = true;
  publicAddress = kLoopback;
  privateIP = kLoopback;
}

void HypervisorSettingsImpl::SetSocketPort(int port) {
  document.Set(kNetwork, "socketPort", port);
  socketPort = port;
}

void HypervisorSettingsImpl::SetWebSocketPort(int port) {
  document.Set(kNetwork, "webSocketPort", port);
  webSocketPort = port;
}

void HypervisorSettingsImpl::SetSocketRange(std::string range) {
  document.Set(kNetwork, "socketRange", range);
  socketRange = std::move(range);
}

void HypervisorSettingsImpl::SetWebSocketRange(std::string range) {
  document.Set(kNetwork, "webSocketRange", range);
  webSocketRange = std::move(range);
  // Kept in step with the range, because `GetWebPortOccupancy` divides by it.
  webSocketPortCount = PortRanges(webSocketRange).Count();
}

void HypervisorSettingsImpl::SetCertificate(std::string value) {
  document.Set(kNetwork, "certificate", value);
  certificate = std::move(value);
}

void HypervisorSettingsImpl::SetPrivateKey(std::string value) {
  document.Set(kNetwork, "privateKey", value);
  privateKey = std::move(value);
}

void HypervisorSettingsImpl::SetSSLForSocket() {
  document.Set(kNetwork, "sslForSocket", true);
  sslForSocket = true;
}

void HypervisorSettingsImpl::SetPingTimeoutInSeconds(double seconds) {
  document.Set(kNetwork, "pingTimeoutInSeconds", seconds);
  pingTimeoutInSeconds = seconds;
}

void HypervisorSettingsImpl::SettleLoopbackListening() {
  // Meant for when both addresses are known: it overwrites the two flags from them. An empty
  // private address does not count as loopback.
  socketsOnLoopbackOnly = onlyLocalConnection || isLoopbackAddress(privateIP);
  // A loopback listener serves 127.0.0.1 alone: another loopback address would lead nowhere.
  if (socketsOnLoopbackOnly && privateIP != "localhost") privateIP = kLoopback;
  const bool publicElsewhere = !publicAddress.empty() && !isLoopbackAddress(publicAddress);
  webSocketsOnLoopbackOnly = onlyLocalConnection || (socketsOnLoopbackOnly && !publicElsewhere);
}

void HypervisorSettingsImpl::WriteSocketListenSettings(JSON::JOStream& out) const {
  if (SocketsListenOnLoopbackOnly()) out.Add("onlyLocal", true);
  addIfSet(out, "range", socketRange);
  // The certificate and key are held back unless SSL was asked for; web sockets get them whenever
  // they are set.
  if (!sslForSocket) return;
  addIfSet(out, "certificate", certificate);
  addIfSet(out, "privateKey", privateKey);
}

void HypervisorSettingsImpl::WriteWebSocketListenSettings(JSON::JOStream& out) const {
  if (WebSocketsListenOnLoopbackOnly()) out.Add("onlyLocal", true);
  addIfSet(out, "range", webSocketRange);
  addIfSet(out, "certificate", certificate);
  addIfSet(out, "privateKey", privateKey);
}

double HypervisorSettingsImpl::GetWebPortOccupancy() const {
  // Without a known range the result is 0 rather than a division by zero. With 3 of 12 ports used
  // it is 0.25; the cast keeps the fraction.
  return webSocketPortCount == 0 ? 0.0 : static_cast<double>(usedWebSocketPorts.size()) / webSocketPortCount;
}

void HypervisorSettingsImpl::SetReverseProxyMapper(std::string command) {
  // The document keeps the command as given, with its variables by name; only the field gets this
  // machine's values.
  document.Set(kNetwork, "reverseProxyMapper", command);
  reverseProxyMapper = std::move(command);
  replaceAllEnvironmentVariables(reverseProxyMapper);
}

void HypervisorSettingsImpl::SetReverseProxyUnmapper(std::string command) {
  document.Set(kNetwork, "reverseProxyUnmapper", command);
  reverseProxyUnmapper = std::move(command);
  replaceAllEnvironmentVariables(reverseProxyUnmapper);
}

void HypervisorSettingsImpl::SetReverseProxyTimeoutInSeconds(double seconds) {
  document.Set(kNetwork, "reverseProxyTimeoutInSeconds", seconds);
  reverseProxyTimeoutInSeconds = seconds;
}

void HypervisorSettingsImpl::SetReverseProxyURIs(const JSON::JIStream& uris) {
  for (const JSON::Member& uri : JSON::listMembers(uris)) {
    // The input maps URI to port, and this turns it round for lookup by port. Members that are not
    // numbers are skipped, and of two URIs with the same port the later one stays.
    if (uri.kind == JSON::ValueKind::kNumber) reverseProxyURIs[uri.Integer()] = uri.name;
  }
  // Listening is confined to the mapped ports, old and new together: 801, 802 and 804 give
  // "801-802,804" and a count of 3.
  webSocketRange = describePorts(reverseProxyURIs);
  webSocketPortCount = static_cast<int>(reverseProxyURIs.size());
}

std::optional<std::string> HypervisorSettingsImpl::GetReverseProxyURI(int port) const {
  const auto found = reverseProxyURIs.find(port);
  return found == reverseProxyURIs.end() ? std::nullopt : std::optional(found->second);
}

bool HypervisorSettingsImpl::ReadProcessProvisioningPools(const JSON::JIStream& section, ContextImpl* context,
                                                          bool runTime, bool linked,
                                                          SettingsReports* reports) {
  SettingsReader reader(*this, context, reports);
  const int versionAtEntry = version;
  for (const JSON::JIStream& element : section.ReadObjects("pools")) {
    readProvisioningPool(reader, element, runTime, linked);
    // At run time the version is put back after each element, so that none of them affects how the
    // next is read or what remains afterwards.
    if (runTime) version = versionAtEntry;
  }
  return IsValid();
}

void HypervisorSettingsImpl::AddPool(const std::vector<std::string>& names, const PoolSettings& pool) {
  // One record covers all the names, while the map below gets a separate copy for each.
  recordPool(*this, names, pool);
  for (const std::string& name : names) {
    // `emplace` does not replace: a pool that is already there keeps its settings.
    pools.emplace(name, pool);
    if (pool.usage) usage.Enable(name);
  }
  // A limit on the pool or on its launcher is enough. The flag is only ever added here, and
  // removing the pool does not clear it.
  if (pool.hardMemoryLimitInMBForPool != 0 || pool.launcher.GetHardMemoryLimitInMB() != 0)
    limitFlags |= kMemoryLimit;
}

bool HypervisorSettingsImpl::AddDistantPool(const std::string& name, const std::string& url, bool overwrite) {
  if (!overwrite && distantPools.contains(name)) return false;
  distantPools[name] = url;
  return true;
}

bool HypervisorSettingsImpl::RemoveProvisioningPool(const std::string& name, ContextImpl* context) {
  // A distant pool goes first. If an own pool has the same name, it stays until a second call,
  // because the right side is not evaluated.
  if (distantPools.erase(name) != 0 || pools.erase(name) != 0) return true;
  SettingsReader(*this, context).Warn("Unknown provisioning pool: " + name);
  return false;
}

void HypervisorSettingsImpl::WritePools(JSON::JOStream& out) const {
  std::vector<JSON::JOStream> elements;
  for (const auto& [name, pool] : pools) {
    JSON::JOStream& element = elements.emplace_back();
    // Pools that were added together under several names are written one by one.
    element.Add("names", std::vector{name});
    pool.Write(element);
    // A hypervisor with process services refuses any pool that has a launcher.
    if (processServices) element.Delete("launcher");
  }
  out.Add("pools", elements);
}

void HypervisorSettingsImpl::SetProvisioningStrategy(const AutoScalingStrategy& strategy) {
  using enum AutoScalingStrategy::Type;
  // Other types of strategy are stored too, but leave the load levels as they were.
  if (const auto type = strategy.GetType(); type == kCloud || type == kOnPremise) {
    loadLevels = LoadLevels(type, HasParentPid());
  }
  provisioningStrategy = strategy;
}

void HypervisorSettingsImpl::SetAuthentication(std::shared_ptr<AuthenticationSettingsImpl> section) {
  JSON::JOStream members;
  // Written out while `section` still holds the object, which the last line moves away.
  section->Serialize(members, /*full=*/true);
  document.Set("authentication", members);
  authentication = std::move(section);
}

void HypervisorSettingsImpl::SetGroup(std::string name) {
  document.Set("group", name);
  group = std::move(name);
}

void HypervisorSettingsImpl::SetPodDefVersion(std::string value) {
  document.Set(kDeployment, "podDefVersion", value);
  podDefVersion = std::move(value);
}

void HypervisorSettingsImpl::SetVmInstanceId(std::string id) {
  document.Set(kDeployment, "vmInstanceId", id);
  vmInstanceId = std::move(id);
}

void HypervisorSettingsImpl::SetVmInstanceNumber(int number) {
  document.Set(kDeployment, "vmInstanceNumber", number);
  vmInstanceNumber = number;
}

void HypervisorSettingsImpl::SetVmInitialCount(int count) {
  document.Set(kDeployment, "vmInitialCount", count);
  vmInitialCount = count;
}

std::string HypervisorSettingsImpl::GetGroupOfPool(std::string_view pool) const {
  // A pool without a group gives an empty text, not an error.
  const auto found = elasticScalabilityFrom0.groupOfPool.find(pool);
  return found == elasticScalabilityFrom0.groupOfPool.end() ? std::string() : found->second;
}

}  // namespace QZ
