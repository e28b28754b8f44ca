#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class AuthenticationSettings;
class AutoScalingCriterion;
class Context;
class ExecuteAutoScalingOptions;
class HypervisorSettingsImpl;
struct LoggerNodeSettings;

/// Everything that a hypervisor is configured with, from a settings file or from code.
///
/// Copies share one set of values, and so does a hypervisor made from them: fill them in on one thread
/// before that, and leave them alone afterwards. The setters never fail, and mirror the keys of the file.
class QZ_API HypervisorSettings {
 public:
  static constexpr int defaultMaxNumberOfNodes = 1000;
  static constexpr int defaultMinNumberOfNodes = 0;
  static constexpr int defaultMinNumberOfAvailableNodes = 1;

  HypervisorSettings();

  /// Reads a settings file of version 1 or 2. After a failure no hypervisor starts from these settings; the
  /// forms with a context say why, through its error callback.
  bool LoadFromFile(StringView path);
  bool LoadFromFile(StringView path, Context& context);
  bool LoadFromStream(const JSON::JIStream& stream);
  bool LoadFromStream(const JSON::JIStream& stream, Context& context);

  /// Declares a pool whose processes the hypervisor launches. The first declaration of a name stays.
  HypervisorSettings& AddAutoScaling(StringView pool, const ExecuteAutoScalingOptions& options,
                                     const AutoScalingCriterion& criterion,
                                     int maxNumberOfNodes = defaultMaxNumberOfNodes,
                                     bool limitConnectionToFirstCASUser = false,
                                     int minNumberOfNodes = defaultMinNumberOfNodes,
                                     int minNumberOfAvailableNodes = 0);
  /// Declares a pool that the hypervisor at `url` serves. The first declaration of a name stays.
  HypervisorSettings& AddDistantURL(StringView pool, StringView url);
  /// Makes WebSocket clients log in.
  HypervisorSettings& AddAuthentication(const AuthenticationSettings& authentication);
  /// Makes the hypervisor run a logger node.
  HypervisorSettings& AddLogger(const LoggerNodeSettings& logger);

  HypervisorSettings& SetPrivateIP(StringView address);
  HypervisorSettings& SetPublicAddress(StringView address);
  /// Listens on loopback only, and announces "127.0.0.1" as both addresses.
  HypervisorSettings& SetOnlyLocalConnection();
  HypervisorSettings& SetSocketPort(int port);
  HypervisorSettings& SetWebSocketPort(int port);
  /// The ports that nodes may listen on, such as "3000-3010,3020".
  HypervisorSettings& SetSocketRange(StringView range);
  HypervisorSettings& SetWebSocketRange(StringView range);
  HypervisorSettings& SetPingTimeoutInSeconds(double seconds);

  /// With a certificate, WebSocket ports speak TLS; `SetSSLForSocket` extends that to socket ports.
  HypervisorSettings& SetCertificate(StringView certificate);
  HypervisorSettings& SetPrivateKey(StringView privateKey);
  HypervisorSettings& SetSSLForSocket();

  /// The commands that map and unmap a node's WebSocket port; `%VARIABLE%` is expanded here and now.
  HypervisorSettings& SetReverseProxyMapper(StringView command);
  HypervisorSettings& SetReverseProxyUnmapper(StringView command);
  HypervisorSettings& SetReverseProxyTimeoutInSeconds(double seconds);
  /// Adds fixed mappings, {URI: port}. The mapped ports become the WebSocket range.
  HypervisorSettings& SetReverseProxyURIs(const JSON::JIStream& uris);
  HypervisorSettings& SetReverseProxyURIs(const JSON::JOStream& uris);

  /// The group by which provisioning requests address this hypervisor.
  HypervisorSettings& SetGroup(StringView group);
  HypervisorSettings& SetPodDefVersion(StringView version);
  HypervisorSettings& SetVmInstanceId(StringView id);
  HypervisorSettings& SetVmInstanceNumber(int number);
  HypervisorSettings& SetVmInitialCount(int count);

  /// An update period below one second is ignored.
  HypervisorSettings& SetElasticScalability(int version, double updateInSeconds, StringView pool,
                                            StringView function, int functionVersion, StringView installPath);
  HypervisorSettings& SetElasticScalabilityFrom0(int version, double updateInSeconds, StringView properties);
  /// Leaves the launching of nodes to an external scaler.
  HypervisorSettings& SetProcessServices(bool enabled);
  HypervisorSettings& SetSimulMode(int mode);

  /// For the library's own use.
  const std::shared_ptr<HypervisorSettingsImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<HypervisorSettingsImpl> impl_;
};

}  // namespace QZ
