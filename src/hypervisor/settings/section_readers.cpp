#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <qz/core/environment.h>

#include "auth/authentication_settings_impl.h"
#include "hypervisor/settings/settings_reader.h"
#include "log/log_settings.h"
#include "logger/log_files.h"
#include "system/temporary_folder.h"

namespace QZ {
namespace {

using JSON::Member;
using Reader = SettingsReader;
using Rule = SettingsReader::Rule;
using Settings = HypervisorSettingsImpl;
using enum JSON::ValueKind;

template <auto setter>
void setText(Reader& reader, const Member& member) {
  (reader.settings.*setter)(member.Text());
}

template <auto setter>
void setInteger(Reader& reader, const Member& member) {
  (reader.settings.*setter)(member.Integer());
}

template <auto setter>
void setNumber(Reader& reader, const Member& member) {
  (reader.settings.*setter)(member.Number());
}

template <auto setter>
void setWhenTrue(Reader& reader, const Member& member) {
  if (member.Flag()) (reader.settings.*setter)();
}

void assign(std::string& field, const Member& member) { field = member.Text(); }
void assign(int& field, const Member& member) { field = member.Integer(); }

template <auto field>
void store(Reader& reader, const Member& member) {
  assign(reader.settings.*field, member);
}

template <auto section, auto field>
void storeIn(Reader& reader, const Member& member) {
  assign(reader.settings.*section.*field, member);
}

constexpr Rule kNetworkKeys[] = {
    {"privateIP", kString, setText<&Settings::SetPrivateIP>},
    {"publicAddress", kString, setText<&Settings::SetPublicAddress>},
    {"socketRange", kString, setText<&Settings::SetSocketRange>},
    {"webSocketRange", kString, setText<&Settings::SetWebSocketRange>},
    {"reverseProxyMapper", kString, setText<&Settings::SetReverseProxyMapper>},
    {"reverseProxyUnmapper", kString, setText<&Settings::SetReverseProxyUnmapper>},
    {"certificate", kString, setText<&Settings::SetCertificate>},
    {"privateKey", kString, setText<&Settings::SetPrivateKey>},
    {"socketPort", kNumber, setInteger<&Settings::SetSocketPort>},
    {"webSocketPort", kNumber, setInteger<&Settings::SetWebSocketPort>},
    {"pingTimeoutInSeconds", kNumber, setNumber<&Settings::SetPingTimeoutInSeconds>},
    {"reverseProxyTimeoutInSeconds", kNumber, setNumber<&Settings::SetReverseProxyTimeoutInSeconds>},
    {"onlyLocalConnection", kBool, setWhenTrue<&Settings::SetOnlyLocalConnection>},
    {"sslForSocket", kBool, setWhenTrue<&Settings::SetSSLForSocket>},
};

template <auto field>
void storeDeploymentText(Reader& reader, const Member& member) {
  store<field>(reader, member);
  reader.settings.document.Set("deploymentInfos", member.name, member.Text());
}

constexpr Rule kDeploymentKeys[] = {
    {"vmInstanceID", kString, setText<&Settings::SetVmInstanceId>},
    {"podDefVersion", kString, setText<&Settings::SetPodDefVersion>},
    {"vmWebSocketURL", kString, storeDeploymentText<&Settings::vmWebSocketURL>},
    {"vmPrivateIp", kString, storeDeploymentText<&Settings::vmPrivateIp>},
    {"vmInstanceNumber", kNumber, setInteger<&Settings::SetVmInstanceNumber>},
    {"vmInitialCount", kNumber, setInteger<&Settings::SetVmInitialCount>},
};

constexpr Rule kGridLimitKeys[] = {
    {"maxNodesByTenant", kNumber, store<&Settings::maxNodesByTenant>},
    {"maxNodesByTenantByUser", kNumber, store<&Settings::maxNodesByTenantByUser>},
};

constexpr Rule kSimulationKeys[] = {
    {"totalMemoryInMB", kNumber, store<&Settings::simulTotalMemoryInMB>},
    {"serviceControllerPort", kNumber, store<&Settings::serviceControllerPort>},
    {"simulMode", kNumber, store<&Settings::simulMode>},
};

constexpr Rule kProcessServiceKeys[] = {{"JVScaler", kString}, {"JVProxy", kString}};

using Scaling = ElasticScalabilitySettings;
constexpr auto kElastic = &Settings::elasticScalability;
constexpr auto kFrom0 = &Settings::elasticScalabilityFrom0;

template <auto section>
void readUpdatePeriod(Reader& reader, const Member& member) {
  (reader.settings.*section).SetUpdateInSeconds(member.Number());
}

void readGroups(Reader& reader, const Member& groups) {
  Scaling read;
  for (const JSON::JIStream& element : groups.Objects()) {
    const std::string group = element.ReadStdString("group");
    if (group.empty()) return reader.Fail("The key group must be set and not empty");
    read.groupNames.push_back(group);
    for (const std::string& pool : element.ReadStdStrings("pools")) {
      if (pool.empty()) return reader.Fail("elasticScalabilityFrom0 empty pool inside groups");
      if (!read.groupOfPool.emplace(pool, group).second) {
        return reader.Fail("elasticScalabilityFrom0 duplicated pool inside groups: " + pool);
      }
    }
  }
  reader.settings.elasticScalabilityFrom0.groupNames = std::move(read.groupNames);
  reader.settings.elasticScalabilityFrom0.groupOfPool = std::move(read.groupOfPool);
}

void readRollingUpgrade(Reader& reader, const Member& section) {
  static constexpr Rule kKeys[] = {
      {"vmToProcessInParallel", kNumber, storeIn<kFrom0, &Scaling::vmToProcessInParallel>}};
  reader.ReadSection(section.Object(), kKeys);
}

/// The keys that both scaling sections have, and then their own.
template <auto section>
std::vector<Rule> scalingKeys(std::vector<Rule> keys) {
  keys.insert(keys.end(), {
                              {"ClassPath", kString, storeIn<section, &Scaling::classPath>},
                              {"TWLproperties", kString, storeIn<section, &Scaling::properties>},
                              {"logbackConf", kString, storeIn<section, &Scaling::logbackConf>},
                              {"version", kNumber, storeIn<section, &Scaling::version>},
                              {"maxNumberOfScaleOutInParallel", kNumber,
                               storeIn<section, &Scaling::maxNumberOfScaleOutInParallel>},
                              {"updateInSeconds", kNumber, readUpdatePeriod<section>},
                          });
  return keys;
}

/// Reads a section that goes into the document as it stands.
void readAndRecord(Reader& reader, const Member& section, std::span<const Rule> rules) {
  const JSON::JIStream members = section.Object();
  reader.ReadSection(members, rules);
  if (!reader.HasFailed()) reader.settings.document.Set(section.name, JSON::JOStream(members));
}

}  // namespace

void readNetwork(Reader& reader, const Member& section) {
  reader.ReadSection(section.Object(), kNetworkKeys);
}

void readDeploymentInfos(Reader& reader, const Member& section) {
  const JSON::JIStream members = section.Object();
  // Deployment tools add texts and numbers of their own.
  for (const Member& member : JSON::listMembers(members)) {
    if (JSON::applyRule(member, kDeploymentKeys, reader)) continue;
    const bool known = std::ranges::count(kDeploymentKeys, std::string_view(member.name), &Rule::name) != 0;
    if (known || (member.kind != kString && member.kind != kNumber))
      return reader.FailOnRefused(member, kDeploymentKeys);
  }
}

void readElasticScalability(Reader& reader, const Member& section) {
  readAndRecord(reader, section,
                scalingKeys<kElastic>({
                    {"pool", kString, storeIn<kElastic, &Scaling::pool>},
                    {"function", kString, storeIn<kElastic, &Scaling::function>},
                    {"functionVersion", kNumber, storeIn<kElastic, &Scaling::functionVersion>},
                    {"ZRTInstallPath", kString, storeIn<kElastic, &Scaling::installPath>},
                }));
}

void readElasticScalabilityFrom0(Reader& reader, const Member& section) {
  reader.settings.elasticScalabilityFrom0.groupNames.clear();
  reader.settings.elasticScalabilityFrom0.groupOfPool.clear();
  readAndRecord(reader, section,
                scalingKeys<kFrom0>(
                    {{"groups", kObjects, readGroups}, {"rollingUpgrade", kObject, readRollingUpgrade}}));
}

void readGridLimits(Reader& reader, const Member& section) { readAndRecord(reader, section, kGridLimitKeys); }

void readSimulation(Reader& reader, const Member& section) {
  reader.ReadSection(section.Object(), kSimulationKeys);
}

void readProcessServices(Reader& reader, const Member& section) {
  reader.ReadSection(section.Object(), kProcessServiceKeys);
}

void readProbes(Reader& reader, const Member& probes) {
  for (const JSON::JIStream& probe : probes.Objects()) {
    for (const char* key : {"name", "function", "library"}) {
      if (probe.ReadStringView(key).Size() != 0) continue;
      reader.Fail(fmt::format("The key {} must be set and not empty", key));
      break;
    }
  }
  reader.settings.probesValid = !reader.HasFailed();
}

void readAuthentication(Reader& reader, const Member& section) {
  auto authentication = std::make_shared<AuthenticationSettingsImpl>();
  const JSON::JIStream members = section.Object();
  StringView refused;
  if (!authentication->Read(members, &refused)) return reader.Fail("Unknown key: " + refused.ToString());
  reader.settings.SetAuthentication(std::move(authentication));
}

void readLogger(Reader& reader, const Member& section) {
  const JSON::JIStream members = section.Object();
  const std::string directory =
      members.Exist("directory") ? members.ReadStdString("directory") : getTemporaryFolder();
  LoggerNodeSettings& logger = reader.settings.logger.emplace();
  logger.sharedMemoryConnection = true;
  logger.level = parseLogLevel(members.ReadStringView("level").ToStd());
  logger.files = singleLogFile(directory, "QZHypervisor");
}

}  // namespace QZ
