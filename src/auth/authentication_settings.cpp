#include <cmath>
#include <limits>
#include <utility>

#include <qz/auth/authentication_settings.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/core/json/jvisitor.h>

#include "auth/authentication_settings_impl.h"

namespace QZ {
namespace {

constexpr const char* kSecretManagementTypeKey = "casSecretManagementType";
constexpr const char* kCloud = "cloud";

constexpr std::pair<const char*, std::string CASSecretManagement::*> kSecretManagementTexts[] = {
    {"casSecretManagementOutput", &CASSecretManagement::output},
    {"casSecretManagementClasspath", &CASSecretManagement::classpath},
    {"casSecretManagementSettings", &CASSecretManagement::settings},
    {"casSecretManagementLogback", &CASSecretManagement::logback},
};

/// Accepts the keys of the section, each with one kind of value, and refuses everything else.
class SectionReader final : public JSON::JVisitor {
 public:
  explicit SectionReader(AuthenticationSettingsImpl& settings) : JVisitor(false), settings_(settings) {}

  using JVisitor::Visit;

  bool Visit(const StringView& name, const StringView& value) override {
    if (name == "keywardURL") return Set(settings_.keywardURL, value.ToString());
    if (name != "registryURL") return false;
    settings_.useSubProcess = true;
    return Set(settings_.registryURL, value.ToString());
  }

  bool Visit(const StringView& name, double value) override {
    if (name == "timeoutInSeconds") return Set(settings_.timeoutInSeconds, value);
    const bool fitsInt = std::abs(value) <= std::numeric_limits<int>::max();
    return name == "authNodePort" && fitsInt && Set(settings_.authNodePort, static_cast<int>(value));
  }

  bool Visit(const StringView& name, bool value) override {
    if (name == "useSubProcess") return Set(settings_.useSubProcess, value);
    return name == "onPremiseMode" && Set(settings_.onPremiseMode, value);
  }

  bool Visit(const StringView& name, const std::vector<StringView>& values) override {
    if (name != "monitoringUsers") return false;
    settings_.monitoringUsers.clear();
    for (const StringView user : values) {
      if (!user.empty()) settings_.monitoringUsers.push_back(user.ToString());
    }
    return true;
  }

  /// An empty array is visited as one of numbers.
  bool Visit(const StringView& name, const std::vector<double>& values) override {
    return values.empty() && Visit(name, std::vector<StringView>());
  }

  bool Visit(const StringView& name, const JSON::JIStream& value) override {
    if (name != "casSecretManagement") return false;
    CASSecretManagement& management = settings_.casSecretManagement;
    if (value.ReadStringView(kSecretManagementTypeKey) == kCloud)
      management.type = CASSecretManagement::Type::kCloud;
    for (const auto& [key, field] : kSecretManagementTexts) {
      if (value.Exist(key)) management.*field = value.ReadStdString(key);
    }
    return true;
  }

 private:
  template <class Value>
  static bool Set(Value& field, Value value) {
    field = std::move(value);
    return true;
  }

  AuthenticationSettingsImpl& settings_;
};

const char* findContradiction(const AuthenticationSettingsImpl& settings) {
  const bool hasKeyward = !settings.keywardURL.empty();
  const bool hasRegistry = !settings.registryURL.empty();
  if (hasKeyward && hasRegistry) {
    return "keywardURL and registryURL fields cannot be set together (it is one or the other).";
  }
  if (!hasKeyward && !hasRegistry) {
    return "keywardURL or registryURL fields must be set into the authentication section (it is one or the "
           "other).";
  }
  if (hasRegistry && !settings.useSubProcess) {
    return "useSubProcess cannot be set to false if registryURL is also set (incompatibility).";
  }
  if (hasKeyward && settings.onPremiseMode) {
    return "onPremiseMode cannot be set to true if registryURL is not set (dependency).";
  }
  return nullptr;
}

}  // namespace

bool AuthenticationSettingsImpl::Read(const JSON::JIStream& section, StringView* stopName) {
  SectionReader reader(*this);
  return section.Apply(reader, stopName);
}

bool AuthenticationSettingsImpl::Validate(StringView& message) const {
  const char* contradiction = findContradiction(*this);
  if (contradiction) message = contradiction;
  return contradiction == nullptr;
}

void AuthenticationSettingsImpl::SerializeTo(const std::string& keywardURLToWrite, JSON::JOStream& out,
                                             bool full) const {
  if (!keywardURLToWrite.empty()) {
    out.Add("keywardURL", keywardURLToWrite);
  } else if (!registryURL.empty()) {
    out.Add("registryURL", registryURL);
  }
  out.Add("timeoutInSeconds", timeoutInSeconds).Add("onPremiseMode", onPremiseMode);
  if (!full) return;

  out.Add("monitoringUsers", monitoringUsers)
      .Add("useSubProcess", useSubProcess)
      .Add("authNodePort", authNodePort);
  if (casSecretManagement.type != CASSecretManagement::Type::kCloud) return;

  JSON::JOStream management;
  management.Add(kSecretManagementTypeKey, kCloud);
  for (const auto& [key, field] : kSecretManagementTexts) management.Add(key, casSecretManagement.*field);
  out.Add("casSecretManagement", management);
}

bool AuthenticationSettingsImpl::HasSameUrls(const JSON::JIStream& peer) const {
  return peer.ReadStdString("keywardURL") == keywardURL && peer.ReadStdString("registryURL") == registryURL;
}

void AuthenticationSettingsImpl::WriteServiceSecret(JSON::JOStream& out) const {
  out.Add("name", serviceName).Add("key", serviceSecret);
}

void AuthenticationSettingsImpl::ReadServiceSecret(const JSON::JIStream& in) {
  serviceName = in.ReadStdString("name");
  serviceSecret = in.ReadStdString("key");
}

AuthenticationSettings::AuthenticationSettings() : impl_(std::make_shared<AuthenticationSettingsImpl>()) {}

AuthenticationSettings::AuthenticationSettings(StringView keywardURL) : AuthenticationSettings() {
  SetKeywardURL(keywardURL);
}

AuthenticationSettings& AuthenticationSettings::SetKeywardURL(StringView url) {
  impl_->keywardURL = url.ToString();
  return *this;
}

AuthenticationSettings& AuthenticationSettings::SetRegistryURL(StringView url) {
  impl_->registryURL = url.ToString();
  return SetUseSubProcess(true);
}

AuthenticationSettings& AuthenticationSettings::SetTimeoutInSeconds(double seconds) {
  impl_->timeoutInSeconds = seconds;
  return *this;
}

AuthenticationSettings& AuthenticationSettings::SetOnPremiseMode(bool onPremise) {
  impl_->onPremiseMode = onPremise;
  return *this;
}

AuthenticationSettings& AuthenticationSettings::SetUseSubProcess(bool useSubProcess) {
  impl_->useSubProcess = useSubProcess;
  return *this;
}

AuthenticationSettings& AuthenticationSettings::SetAuthenticationNodePort(int port) {
  impl_->authNodePort = port;
  return *this;
}

}  // namespace QZ
