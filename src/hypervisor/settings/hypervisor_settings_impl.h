#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qz/hypervisor/hypervisor_settings.h>
#include <qz/logger/logger_node_settings.h>
#include <qz/node/auto_scaling.h>

#include "hypervisor/settings/load_levels.h"
#include "hypervisor/settings/pool_settings.h"
#include "hypervisor/settings/settings_document.h"
#include "hypervisor/settings/usage_statistics.h"

namespace QZ {

class ContextImpl;
struct AuthenticationSettingsImpl;

/// What a reading of settings reported, for a caller that passes it on.
struct SettingsReports {
  /// What was refused.
  std::vector<std::string> failures;
  /// What was let through all the same, such as an unknown key of a pool.
  std::vector<std::string> warnings;
};

/// One of the sections "elasticScalability" and "elasticScalabilityFrom0".
struct ElasticScalabilitySettings {
  /// The groups in the order of the file, and the group of each pool.
  std::vector<std::string> groupNames;
  std::map<std::string, std::string, std::less<>> groupOfPool;
  std::string pool;
  std::string function;
  std::string installPath;
  std::string classPath;
  std::string properties;
  std::string logbackConf;
  int version = 0;
  int functionVersion = 0;
  double updateInSeconds = 30.0;
  int maxNumberOfScaleOutInParallel = 5;
  int vmToProcessInParallel = 5;

  /// Ignores periods below one second.
  void SetUpdateInSeconds(double seconds);
  /// The arguments that tell the scaling program what to run.
  std::string BuildArguments() const;
};

/// The values behind `HypervisorSettings`.
///
/// Read the fields directly. A field that has a setter is changed through it, which keeps the document in
/// step. Filled in on one thread; once a hypervisor runs on them they belong to its compute thread.
/// Wherever a `context` is taken, it receives the error reports, and may be null.
class HypervisorSettingsImpl {
 public:
  static constexpr int kNoPort = -1;
  static constexpr int kNoParent = -1;
  static constexpr int kCurrentVersion = 2;
  static constexpr int kInvalidVersion = -1;
  /// The bits of `limitFlags`.
  static constexpr std::uint32_t kMemoryLimit = 1;
  static constexpr std::uint32_t kCpuLimit = 2;

  /// The defaults, with shorter periods and a watched parent when `MKQTE_PID` is set.
  HypervisorSettingsImpl();

  bool LoadFromFile(const std::string& path, ContextImpl* context);
  bool LoadFromStream(const JSON::JIStream& stream, ContextImpl* context);
  /// False after a failed load, or with an authentication section that contradicts itself.
  bool IsValid() const;
  const std::string& GetDocument() const { return document.GetText(); }
  /// The file that was loaded, unless the settings were edited since.
  const std::string& GetSettingsFilePath() const { return document.GetFilePath(); }

  SettingsDocument document;
  /// The version of the file that was read, or `kInvalidVersion`.
  int version = kCurrentVersion;

  // --- Network ---

  void SetPublicAddress(std::string address);
  void SetPrivateIP(std::string address);
  void SetOnlyLocalConnection();
  void SetSocketPort(int port);
  void SetWebSocketPort(int port);
  void SetSocketRange(std::string range);
  void SetWebSocketRange(std::string range);
  void SetCertificate(std::string value);
  void SetPrivateKey(std::string value);
  void SetSSLForSocket();
  void SetPingTimeoutInSeconds(double seconds);

  /// Settles, before the hypervisor completes its addresses, which listeners take loopback peers only.
  /// Nobody off this machine can be told to reach a socket port whose private address is a loopback one,
  /// so then the socket ports, ours and our nodes', listen on loopback only, and the private address becomes
  /// the one that such a listener serves. The WebSocket ports follow, unless a public address that is not a
  /// loopback one was given for them.
  void SettleLoopbackListening();

  /// Add what a node needs to know to open a listener of that kind.
  void WriteSocketListenSettings(JSON::JOStream& out) const;
  void WriteWebSocketListenSettings(JSON::JOStream& out) const;
  /// The share of the WebSocket range that is handed out; 0 without a range.
  double GetWebPortOccupancy() const;

  std::string publicAddress;
  std::string privateIP;
  bool onlyLocalConnection = false;
  /// Set by `SettleLoopbackListening`; read them through the two functions below.
  bool socketsOnLoopbackOnly = false;
  bool webSocketsOnLoopbackOnly = false;
  bool SocketsListenOnLoopbackOnly() const { return onlyLocalConnection || socketsOnLoopbackOnly; }
  bool WebSocketsListenOnLoopbackOnly() const { return onlyLocalConnection || webSocketsOnLoopbackOnly; }
  int socketPort = kNoPort;
  int webSocketPort = kNoPort;
  std::string socketRange;
  std::string webSocketRange;
  int webSocketPortCount = 0;
  std::set<int> usedWebSocketPorts;
  std::string certificate;
  std::string privateKey;
  bool sslForSocket = false;
  double pingTimeoutInSeconds = 90.0;

  // --- Reverse proxy ---

  void SetReverseProxyMapper(std::string command);
  void SetReverseProxyUnmapper(std::string command);
  void SetReverseProxyTimeoutInSeconds(double seconds);
  void SetReverseProxyURIs(const JSON::JIStream& uris);
  std::optional<std::string> GetReverseProxyURI(int port) const;

  std::string reverseProxyMapper;
  std::string reverseProxyUnmapper;
  std::map<int, std::string> reverseProxyURIs;
  double reverseProxyTimeoutInSeconds = 120.0;

  // --- Pools ---

  /// Declares the "pools" of `section`. At `runTime` a refused element spoils neither the others nor the
  /// settings; a `linked` hypervisor refuses distant pools. Returns `IsValid()`. `reports`, when given,
  /// receives what was reported.
  bool ReadProcessProvisioningPools(const JSON::JIStream& section, ContextImpl* context, bool runTime,
                                    bool linked, SettingsReports* reports = nullptr);
  /// Declares `pool` under each name that is still free, and records it in the document.
  void AddPool(const std::vector<std::string>& names, const PoolSettings& pool);
  /// False when the name is taken and not to be overwritten.
  bool AddDistantPool(const std::string& name, const std::string& url, bool overwrite);
  /// Removes the distant pool of that name, else the local one; reports an unknown name.
  bool RemoveProvisioningPool(const std::string& name, ContextImpl* context);
  /// Adds "pools", with every local pool in the form that `ReadProcessProvisioningPools` reads.
  void WritePools(JSON::JOStream& out) const;
  /// The "cloud" and "on-premise" strategies bring their load levels with them.
  void SetProvisioningStrategy(const AutoScalingStrategy& strategy);

  bool HasPool(std::string_view name) const { return pools.contains(name); }
  bool HasDistantProvisioning() const { return !distantPools.empty(); }
  bool HasLimits() const { return limitFlags != 0; }
  int GetDefaultMinNumberOfAvailableNodes() const {
    return processServices ? HypervisorSettings::defaultMinNumberOfAvailableNodes : 0;
  }

  std::map<std::string, PoolSettings, std::less<>> pools;
  /// The URL of the hypervisor that serves each distant pool.
  std::map<std::string, std::string, std::less<>> distantPools;
  AutoScalingStrategy provisioningStrategy{AutoScalingStrategy::Type::kCloud};
  LoadLevels loadLevels{AutoScalingStrategy::Type::kCloud, false};
  UsageStatistics usage;
  /// An external scaler launches the nodes.
  bool processServices = false;
  /// Put before the image name of a container launch, as it stands.
  std::string containerRegistry;

  /// Limits; 0 means none.
  std::uint32_t limitFlags = 0;
  std::uint64_t hardMemoryLimitInMBForProvisioning = 0;
  std::uint64_t cpuLimitFirst = 0;
  std::uint64_t cpuLimitSecond = 0;
  int maxNodesByTenant = 0;
  int maxNodesByTenantByUser = 0;
  int maxPendingRequests = 50000;

  // --- Services ---

  void SetAuthentication(std::shared_ptr<AuthenticationSettingsImpl> section);
  bool HasAuthentication() const { return authentication != nullptr; }
  bool HasLogger() const { return logger.has_value(); }
  bool HasValidProbes() const { return probesValid; }

  /// Null when nobody has to log in.
  std::shared_ptr<AuthenticationSettingsImpl> authentication;
  /// Set when the hypervisor runs a logger node.
  std::optional<LoggerNodeSettings> logger;
  bool probesValid = false;

  // --- Deployment and scaling ---

  void SetGroup(std::string name);
  void SetPodDefVersion(std::string value);
  void SetVmInstanceId(std::string id);
  void SetVmInstanceNumber(int number);
  void SetVmInitialCount(int count);

  bool HasElasticScalability() const { return !elasticScalability.pool.empty(); }
  bool HasElasticScalabilityFrom0() const { return !elasticScalabilityFrom0.groupOfPool.empty(); }
  /// The two values of `simulMode` beside 0: the load comes from a simulation server, or we start that
  /// server.
  bool IsLoadSimulated() const { return simulMode == 1; }
  bool IsSimulationController() const { return simulMode == 2; }
  /// The pool's group in "elasticScalabilityFrom0"; empty when it has none.
  std::string GetGroupOfPool(std::string_view pool) const;

  std::string group;
  std::string podDefVersion;
  std::string vmInstanceId;
  std::string vmWebSocketURL;
  std::string vmPrivateIp;
  int vmInstanceNumber = -1;
  int vmInitialCount = 1;
  ElasticScalabilitySettings elasticScalability;
  ElasticScalabilitySettings elasticScalabilityFrom0;
  int simulMode = 0;
  int simulTotalMemoryInMB = 8192;
  int serviceControllerPort = kNoPort;

  // --- Supervision ---

  bool HasParentPid() const { return parentPid != kNoParent; }

  /// The process whose end stops the hypervisor.
  int parentPid = kNoParent;
  double loopPeriodInSeconds = 5.0;
  /// How late the main loop may run before that is reported.
  double loopDelayThresholdInSeconds = 25.0;
  double maxFreezeDelayInSeconds = 900.0;
  int linkRepairMaxTries = 16;
};

}  // namespace QZ
