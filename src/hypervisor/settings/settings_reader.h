#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/member_rules.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {

/// The state of one reading of settings: where the values go, and who hears what is wrong.
class SettingsReader {
 public:
  using Rule = JSON::MemberRule<SettingsReader>;

  /// `context` may be null. `reports`, when given, also receives each message.
  SettingsReader(HypervisorSettingsImpl& target, ContextImpl* context, SettingsReports* reports = nullptr)
      : settings(target), context_(context), reports_(reports) {}

  /// Reports `message` and reads on.
  void Warn(const std::string& message);
  /// Reports `message` and marks the settings as invalid.
  void Fail(const std::string& message);
  /// Fails when there is a problem, and says whether there was.
  bool FailOn(const std::optional<std::string>& problem);
  bool HasFailed() const { return settings.version < 0; }

  /// Applies `rules` to a section's members. Fails at the first that has no rule, or whose rule failed.
  void ReadSection(const JSON::JIStream& section, std::span<const Rule> rules);
  /// Fails for a member that no rule takes: as of the wrong type when a rule names it, else as unknown.
  void FailOnRefused(const JSON::Member& member, std::span<const Rule> rules);

  HypervisorSettingsImpl& settings;

 private:
  void Publish(const std::string& message) const;

  ContextImpl* context_;
  SettingsReports* reports_;
};

/// "a string", "a number", ...: how an error names the kind of a value.
std::string_view describeKind(JSON::ValueKind kind);
/// "Incorrect key type: name (a number is expected, not a string)".
std::string describeWrongKind(const JSON::Member& member, JSON::ValueKind expected);

/// The readers of the top-level members.
void readNetwork(SettingsReader& reader, const JSON::Member& section);
void readDeploymentInfos(SettingsReader& reader, const JSON::Member& section);
void readElasticScalability(SettingsReader& reader, const JSON::Member& section);
void readElasticScalabilityFrom0(SettingsReader& reader, const JSON::Member& section);
void readGridLimits(SettingsReader& reader, const JSON::Member& section);
void readSimulation(SettingsReader& reader, const JSON::Member& section);
void readProcessServices(SettingsReader& reader, const JSON::Member& section);
void readProbes(SettingsReader& reader, const JSON::Member& probes);
void readAuthentication(SettingsReader& reader, const JSON::Member& section);
void readLogger(SettingsReader& reader, const JSON::Member& section);
void readProcessProvisioning(SettingsReader& reader, const JSON::Member& section);
void readAutoScalingPools(SettingsReader& reader, const JSON::Member& pools);

/// One element of the "pools" of "processProvisioning"; see `ReadProcessProvisioningPools`.
void readProvisioningPool(SettingsReader& reader, const JSON::JIStream& element, bool runTime, bool linked);

}  // namespace QZ
