/*
 * Forwards the public settings calls to one implementation object and returns the settings
 * themselves, so that calls can be chained. Most setters leave it to the implementation to fill
 * the field and to record the value in its document. The two setters for elastic scalability do
 * both here, while the logger, the process services and the simulation mode are put into fields
 * without a record. Some calls touch the same fields, so their order matters.
 */
#include <qz/auth/authentication_settings.h>
#include <qz/hypervisor/hypervisor_settings.h>
#include <qz/node/context.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {

HypervisorSettings::HypervisorSettings() : impl_(std::make_shared<HypervisorSettingsImpl>()) {}

// The overloads without a context pass null for it; otherwise they load in the same way.
bool HypervisorSettings::LoadFromFile(StringView path) { return impl_->LoadFromFile(path, nullptr); }

bool HypervisorSettings::LoadFromFile(StringView path, Context& context) {
  // The loader gets a plain pointer and so takes no share in owning the context.
  return impl_->LoadFromFile(path, context.GetImpl().get());
}

bool HypervisorSettings::LoadFromStream(const JSON::JIStream& stream) {
  return impl_->LoadFromStream(stream, nullptr);
}

bool HypervisorSettings::LoadFromStream(const JSON::JIStream& stream, Context& context) {
  return impl_->LoadFromStream(stream, context.GetImpl().get());
}

HypervisorSettings& HypervisorSettings::AddAutoScaling(StringView pool,
                                                       const ExecuteAutoScalingOptions& options,
                                                       const AutoScalingCriterion& criterion,
                                                       int maxNumberOfNodes,
                                                       bool limitConnectionToFirstCASUser,
                                                       int minNumberOfNodes, int minNumberOfAvailableNodes) {
  // The one flag for the first user also limits the pool to the first tenant. The members are
  // named because the parameters come in another order, with the maximum before the minimum. A
  // pool name that was added before keeps its first settings.
  impl_->AddPool({pool}, {.launcher = options,
                          .criterion = criterion,
                          .minNumberOfNodes = minNumberOfNodes,
                          .maxNumberOfNodes = maxNumberOfNodes,
                          .minNumberOfAvailableNodes = minNumberOfAvailableNodes,
                          .limitConnectionToFirstCASUser = limitConnectionToFirstCASUser,
                          .limitConnectionToFirstTenant = limitConnectionToFirstCASUser});
  return *this;
}

HypervisorSettings& HypervisorSettings::AddDistantURL(StringView pool, StringView url) {
  // The first URL given for a pool stays; a later call for the same pool changes nothing, and the
  // caller is not told.
  impl_->AddDistantPool(pool, url, /*overwrite=*/false);
  return *this;
}

HypervisorSettings& HypervisorSettings::AddAuthentication(const AuthenticationSettings& authentication) {
  // The record is written from the contents at this moment, so changes made to `authentication`
  // later do not reach the document.
  impl_->SetAuthentication(authentication.GetImpl());
  return *this;
}

HypervisorSettings& HypervisorSettings::AddLogger(const LoggerNodeSettings& logger) {
  impl_->logger = logger;
  return *this;
}

HypervisorSettings& HypervisorSettings::SetPrivateIP(StringView address) {
  impl_->SetPrivateIP(address);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetPublicAddress(StringView address) {
  impl_->SetPublicAddress(address);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetOnlyLocalConnection() {
  // Also sets both addresses to 127.0.0.1. An address set after this call replaces that value
  // again, so call this one last.
  impl_->SetOnlyLocalConnection();
  return *this;
}

HypervisorSettings& HypervisorSettings::SetSocketPort(int port) {
  impl_->SetSocketPort(port);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetWebSocketPort(int port) {
  impl_->SetWebSocketPort(port);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetSocketRange(StringView range) {
  impl_->SetSocketRange(range);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetWebSocketRange(StringView range) {
  // Shares its field with `SetReverseProxyURIs`, which replaces the range with the mapped ports:
  // the later call wins.
  impl_->SetWebSocketRange(range);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetPingTimeoutInSeconds(double seconds) {
  impl_->SetPingTimeoutInSeconds(seconds);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetCertificate(StringView certificate) {
  impl_->SetCertificate(certificate);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetPrivateKey(StringView privateKey) {
  impl_->SetPrivateKey(privateKey);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetSSLForSocket() {
  // Without this call, a certificate and key are handed to the web sockets only.
  impl_->SetSSLForSocket();
  return *this;
}

HypervisorSettings& HypervisorSettings::SetReverseProxyMapper(StringView command) {
  // Environment variables in the command are replaced at this call, so they must be set by now.
  impl_->SetReverseProxyMapper(command);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetReverseProxyUnmapper(StringView command) {
  impl_->SetReverseProxyUnmapper(command);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetReverseProxyTimeoutInSeconds(double seconds) {
  impl_->SetReverseProxyTimeoutInSeconds(seconds);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetReverseProxyURIs(const JSON::JIStream& uris) {
  // Adds to the URIs given earlier; a port that is named again gets the new URI.
  impl_->SetReverseProxyURIs(uris);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetReverseProxyURIs(const JSON::JOStream& uris) {
  // The implementation only reads input streams, hence the conversion.
  impl_->SetReverseProxyURIs(JSON::JIStream(uris));
  return *this;
}

HypervisorSettings& HypervisorSettings::SetGroup(StringView group) {
  impl_->SetGroup(group);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetPodDefVersion(StringView version) {
  impl_->SetPodDefVersion(version);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetVmInstanceId(StringView id) {
  impl_->SetVmInstanceId(id);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetVmInstanceNumber(int number) {
  impl_->SetVmInstanceNumber(number);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetVmInitialCount(int count) {
  // `StopController` compares this with the number of hypervisors in a group and refuses to take
  // away a numbered machine when the group has no more than this.
  impl_->SetVmInitialCount(count);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetElasticScalability(int version, double updateInSeconds,
                                                              StringView pool, StringView function,
                                                              int functionVersion, StringView installPath) {
  ElasticScalabilitySettings& scaling = impl_->elasticScalability;
  scaling.version = version;
  // A period under one second is not taken over: with 0.5 the field keeps its former value, while
  // the record below holds 0.5.
  scaling.SetUpdateInSeconds(updateInSeconds);
  scaling.pool = pool;
  scaling.function = function;
  scaling.functionVersion = functionVersion;
  scaling.installPath = installPath;

  // Generic, because the values are numbers as well as texts. The keys have to match those that
  // the section uses, which are not always the field names.
  const auto record = [&](const char* key, const auto& value) {
    impl_->document.Set("elasticScalability", key, value);
  };
  record("version", version);
  record("updateInSeconds", updateInSeconds);
  record("pool", pool);
  record("function", function);
  record("functionVersion", functionVersion);
  // The key differs from the name of the field, `installPath`.
  record("ZRTInstallPath", installPath);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetElasticScalabilityFrom0(int version, double updateInSeconds,
                                                                   StringView properties) {
  // A block of its own, apart from the one that `SetElasticScalability` fills; setting one leaves
  // the other as it is.
  ElasticScalabilitySettings& scaling = impl_->elasticScalabilityFrom0;
  scaling.version = version;
  scaling.SetUpdateInSeconds(updateInSeconds);
  scaling.properties = properties;

  const auto record = [&](const char* key, const auto& value) {
    impl_->document.Set("elasticScalabilityFrom0", key, value);
  };
  record("version", version);
  record("updateInSeconds", updateInSeconds);
  record("TWLproperties", properties);
  return *this;
}

HypervisorSettings& HypervisorSettings::SetProcessServices(bool enabled) {
  // Call this before `AddAutoScaling`: whether a pool is recorded with its launcher is decided
  // when the pool is added.
  impl_->processServices = enabled;
  return *this;
}

HypervisorSettings& HypervisorSettings::SetSimulMode(int mode) {
  impl_->simulMode = mode;
  return *this;
}

}  // namespace QZ
