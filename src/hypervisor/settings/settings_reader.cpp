#include "hypervisor/settings/settings_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include <qz/core/file_io.h>

#include "auth/authentication_settings_impl.h"
#include "core/json/jparser.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

using JSON::Member;
using Reader = SettingsReader;
using Rule = SettingsReader::Rule;
using enum JSON::ValueKind;

void readUsage(Reader& reader, const Member& patterns) {
  for (const std::string& pattern : patterns.Texts()) reader.settings.usage.Enable(pattern);
}

void readOnlyLocalhost(Reader& reader, const Member& member) {
  if (member.Flag()) reader.settings.SetOnlyLocalConnection();
}

constexpr Rule kCommonKeys[] = {
    {"hypervisorSettingsVersion", kNumber},
    {"authentication", kObject, readAuthentication},
    {"logger", kObject, readLogger},
    {"usage", kStrings, readUsage},
    {"certificate", kString, [](Reader& r, const Member& m) { r.settings.SetCertificate(m.Text()); }},
    {"privateKey", kString, [](Reader& r, const Member& m) { r.settings.SetPrivateKey(m.Text()); }},
    {"group", kString, [](Reader& r, const Member& m) { r.settings.SetGroup(m.Text()); }},
};

constexpr Rule kVersion1Keys[] = {
    {"autoScalingPools", kObjects, readAutoScalingPools},
    {"onlyLocalhost", kBool, readOnlyLocalhost},
    {"privateIP", kString, [](Reader& r, const Member& m) { r.settings.SetPrivateIP(m.Text()); }},
    {"publicAddress", kString, [](Reader& r, const Member& m) { r.settings.SetPublicAddress(m.Text()); }},
    {"privateRange", kString, [](Reader& r, const Member& m) { r.settings.SetSocketRange(m.Text()); }},
    {"socketRange", kString, [](Reader& r, const Member& m) { r.settings.SetSocketRange(m.Text()); }},
    {"publicRange", kString, [](Reader& r, const Member& m) { r.settings.SetWebSocketRange(m.Text()); }},
    {"webSocketRange", kString, [](Reader& r, const Member& m) { r.settings.SetWebSocketRange(m.Text()); }},
    {"socketPort", kNumber, [](Reader& r, const Member& m) { r.settings.SetSocketPort(m.Integer()); }},
    {"webSocketPort", kNumber, [](Reader& r, const Member& m) { r.settings.SetWebSocketPort(m.Integer()); }},
    {"reverseProxyURIs", kObject,
     [](Reader& r, const Member& m) { r.settings.SetReverseProxyURIs(m.Object()); }},
};

constexpr Rule kVersion2Keys[] = {
    {"deploymentInfos", kObject, readDeploymentInfos},
    {"elasticScalability", kObject, readElasticScalability},
    {"elasticScalabilityFrom0", kObject, readElasticScalabilityFrom0},
    {"gridLimits", kObject, readGridLimits},
    {"network", kObject, readNetwork},
    {"probes", kObjects, readProbes},
    {"processProvisioning", kObject, readProcessProvisioning},
    {"processServices", kObject, readProcessServices},
    {"simulation", kObject, readSimulation},
};

/// The version that a top-level key belongs to, for the wording of errors.
std::optional<int> versionOfKey(std::string_view name) {
  const auto lists = [&](std::span<const Rule> rules) {
    return std::ranges::count(rules, name, &Rule::name) != 0;
  };
  if (lists(kVersion1Keys)) return 1;
  if (lists(kVersion2Keys) && name != "processServices") return 2;
  return std::nullopt;
}

/// The kind that one of `rules` expects of `member`; none when no rule names it.
std::optional<JSON::ValueKind> expectedKind(const Member& member, std::span<const Rule> rules) {
  const auto rule = std::ranges::find(rules, std::string_view(member.name), &Rule::name);
  return rule == rules.end() ? std::nullopt : std::optional(rule->kind);
}

std::string describeRefusedKey(const Member& member, int version) {
  const std::optional<int> expected = versionOfKey(member.name);
  if (!expected) return "Unknown key: " + member.name;
  if (*expected != version) return "Invalid key for this version: " + member.name;
  const auto rules = version < 2 ? std::span<const Rule>(kVersion1Keys) : kVersion2Keys;
  return describeWrongKind(member, expectedKind(member, rules).value_or(member.kind));
}

/// Where the text stops being JSON, counted from 1: " at line 3, column 7".
std::string describeSyntaxError(const std::string& text) {
  const std::size_t offset = JSON::findSyntaxError(text);
  const std::string_view before = std::string_view(text).substr(0, offset);
  const std::size_t line = 1 + std::ranges::count(before, '\n');
  const std::size_t lineStart = before.rfind('\n');
  const std::size_t column = 1 + offset - (lineStart == std::string_view::npos ? 0 : lineStart + 1);
  return fmt::format(" at line {}, column {}", line, column);
}

std::optional<std::string> checkAuthentication(const HypervisorSettingsImpl& settings) {
  StringView message;
  if (!settings.authentication || settings.authentication->Validate(message)) return std::nullopt;
  return message.ToString();
}

/// Reads up to the first member that is wrong, which is reported once.
void readTopLevel(Reader& reader, const JSON::JIStream& stream) {
  const int version = reader.settings.version;
  const auto versionKeys = version < 2 ? std::span<const Rule>(kVersion1Keys) : kVersion2Keys;
  for (const Member& member : JSON::listMembers(stream)) {
    const bool known = JSON::applyRule(member, kCommonKeys, reader) ||
                       JSON::applyRule(member, versionKeys, reader) ||
                       (member.name == "usage" && member.IsEmptyArray());
    if (reader.HasFailed()) return;
    if (!known) {
      return reader.Fail(checkAuthentication(reader.settings).value_or(describeRefusedKey(member, version)));
    }
  }
  reader.FailOn(checkAuthentication(reader.settings));
}

}  // namespace

std::string_view describeKind(JSON::ValueKind kind) {
  switch (kind) {
    case kNull:
      return "null";
    case kString:
      return "a string";
    case kNumber:
      return "a number";
    case kBool:
      return "true or false";
    case kObject:
      return "an object";
    case kStrings:
      return "an array of strings";
    case kNumbers:
      return "an array of numbers";
    case kBools:
      return "an array of true or false";
    case kObjects:
      return "an array of objects";
  }
  return "a value";
}

std::string describeWrongKind(const Member& member, JSON::ValueKind expected) {
  const std::string_view given = member.IsEmptyArray() ? "an empty array" : describeKind(member.kind);
  return fmt::format("Incorrect key type: {} ({} is expected, not {})", member.name, describeKind(expected),
                     given);
}

void SettingsReader::Publish(const std::string& message) const {
  if (!context_) return;
  context_->PublishError(fmt::format("Invalid HypervisorSettings (hypervisorSettingsVersion={}): {}. {}",
                                     settings.version, settings.GetSettingsFilePath(), message));
}

void SettingsReader::Warn(const std::string& message) {
  Publish(message);
  if (reports_) reports_->warnings.push_back(message);
}

void SettingsReader::Fail(const std::string& message) {
  Publish(message);
  if (reports_) reports_->failures.push_back(message);
  settings.version = HypervisorSettingsImpl::kInvalidVersion;
}

bool SettingsReader::FailOn(const std::optional<std::string>& problem) {
  if (problem) Fail(*problem);
  return problem.has_value();
}

void SettingsReader::ReadSection(const JSON::JIStream& section, std::span<const Rule> rules) {
  for (const Member& member : JSON::listMembers(section)) {
    if (!JSON::applyRule(member, rules, *this)) return FailOnRefused(member, rules);
    // The member's own report came first.
    if (HasFailed()) return Fail("Unknown key: " + member.name);
  }
}

void SettingsReader::FailOnRefused(const Member& member, std::span<const Rule> rules) {
  const std::optional<JSON::ValueKind> expected = expectedKind(member, rules);
  Fail(expected ? describeWrongKind(member, *expected) : "Unknown key: " + member.name);
}

bool HypervisorSettingsImpl::IsValid() const { return version >= 0 && !checkAuthentication(*this); }

bool HypervisorSettingsImpl::LoadFromFile(const std::string& path, ContextImpl* context) {
  version = kCurrentVersion;
  document.SetFilePath(path);
  document.Exchange({});

  std::string text;
  const bool found = readFile(path, text);
  JSON::JIStream stream;
  if (!found || !stream.Parse(text)) {
    SettingsReader(*this, context).Fail(found ? "Parse error" + describeSyntaxError(text) : "No such file");
    return false;
  }
  document.Exchange(std::move(text));
  return LoadFromStream(stream, context);
}

bool HypervisorSettingsImpl::LoadFromStream(const JSON::JIStream& stream, ContextImpl* context) {
  SettingsReader reader(*this, context);
  version = stream.ReadInt32("hypervisorSettingsVersion");
  // A current document is put aside, out of the setters' reach. Any other is translated as it is read.
  const bool translate = version != kCurrentVersion;
  std::string original = document.Exchange(translate ? SettingsDocument::Blank() : "");
  if (stream.Exist("processServices")) processServices = true;

  if (version < 0) {
    reader.Fail("Invalid key for this version: hypervisorSettingsVersion");
  } else {
    readTopLevel(reader, stream);
  }
  if (reader.HasFailed()) return false;

  if (!translate) document.Exchange(std::move(original));
  if (privateIP.empty()) privateIP = vmPrivateIp;
  return true;
}

}  // namespace QZ
