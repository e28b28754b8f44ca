#include "auth/connection_infos.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <qz/auth/cas_session.h>
#include <qz/auth/granting.h>
#include <qz/core/json/jostream.h>

#include "auth/identity_services.h"
#include "core/ascii.h"

namespace QZ {
namespace {

constexpr int kSecretAttempts = 2;
/// Gives the program that manages the secret the time to supply or renew it.
constexpr std::chrono::milliseconds kPauseBetweenAttempts{2000};

JSON::JIStream makeCASSuccess(const std::string& user, const std::string& uuid) {
  JSON::JOStream success;
  success.Add("cas:user", user).Add("cas:attributes", JSON::JOStream().Add("cas:user_uuid", uuid));
  return JSON::JIStream(JSON::JOStream().Add("cas:serviceResponse",
                                             JSON::JOStream().Add("cas:authenticationSuccess", success)));
}

}  // namespace

std::string normalizeTenantId(std::string_view text) { return toUpperAscii(text.substr(0, text.find('-'))); }

ConnectionInfos::ConnectionInfos(IdentityServices* services, std::string host)
    : services_(services), host_(std::move(host)), tenantId_(normalizeTenantId(host_)) {}

ConnectionInfos::ConnectionInfos(IdentityServices* services, const JSON::JIStream& credentials)
    : ConnectionInfos(services, credentials.ReadStdString("host")) {
  casStream_ = credentials.ReadObject("credentials");
  serviceURL_ = credentials.ReadStdString("serviceURL");
  ExtractCASFields();
}

ConnectionInfos::ConnectionInfos(std::string host, std::string casUser, std::string serviceURL,
                                 std::string uuid)
    : ConnectionInfos(nullptr, std::move(host)) {
  casStream_ = makeCASSuccess(casUser, uuid);
  casUser_ = std::move(casUser);
  casUserUUID_ = std::move(uuid);
  serviceURL_ = std::move(serviceURL);
}

ConnectionInfos::ConnectionInfos(std::string keywardURL) : keywardURL_(std::move(keywardURL)) {}

bool ConnectionInfos::ParseCASAnswer(std::string_view xml, std::string keywardURL, std::string serviceURL) {
  keywardURL_ = std::move(keywardURL);
  serviceURL_ = std::move(serviceURL);
  // An empty user would pass for "no user yet" wherever a node is limited to its first one.
  return casStream_.ParseXML(xml) && ExtractCASFields() && !casUser_.empty();
}

bool ConnectionInfos::ExtractCASFields() {
  const auto success = casStream_.ReadObject("cas:serviceResponse").ReadObject("cas:authenticationSuccess");
  if (!success.ReadRawObject("cas:user").starts_with('"')) return false;

  casUser_ = success.ReadStdString("cas:user");
  if (success.Exist("cas:attributes")) {
    const auto attributes = success.ReadObject("cas:attributes");
    casUserUUID_ = attributes.ReadStdString("cas:user_uuid");
    casUserId_ = attributes.ReadStdString("cas:userId");
  }
  return true;
}

const std::string& ConnectionInfos::StdKeywardURL() const {
  if (!keywardURL_.empty() || registryURL_.empty() || !services_) return keywardURL_;

  ResolvedURL& resolved = *resolved_;
  std::unique_lock lock(resolved.mutex);
  if (resolved.url.empty() && resolved.resolving) {
    resolved.settled.wait(lock, [&resolved] { return !resolved.resolving; });
  } else if (resolved.url.empty()) {
    resolved.resolving = true;
    lock.unlock();
    std::string url;
    // Whatever happens, those who wait are let go.
    const auto settle = [&resolved, &lock](std::string found) {
      lock.lock();
      resolved.url = std::move(found);
      resolved.resolving = false;
      resolved.settled.notify_all();
    };
    try {
      url = ResolveServiceURL(kKeywardService);
    } catch (...) {
      settle({});
      throw;
    }
    settle(std::move(url));
  }
  return resolved.url.empty() ? keywardURL_ : resolved.url;
}

bool ConnectionInfos::HasSameUserAndTenant(const ConnectionInfos& other) const {
  return casUser_ == other.casUser_ && tenantId_ == other.tenantId_;
}

void ConnectionInfos::OnBehalfStream(JSON::JOStream& out) const {
  if (!casStream_.Empty()) out.Add("credentials", JSON::JOStream(casStream_));
  if (!serviceURL_.empty()) out.Add("serviceURL", serviceURL_);
  if (!host_.empty()) out.Add("host", host_);
}

void ConnectionInfos::SetTenant(std::string_view tenant) {
  std::string normalized = normalizeTenantId(tenant);
  if (normalized == tenantId_) return;
  tenantId_ = std::move(normalized);
  ForgetResolvedURL();
}

void ConnectionInfos::ApplyGranting(const Granting* granting) {
  if (!granting) return;
  if (keywardURL_.empty()) keywardURL_ = granting->KeywardURLStd();
  if (registryURL_ != granting->RegistryURLStd() || onPremiseMode_ != granting->OnPremiseMode())
    ForgetResolvedURL();
  registryURL_ = granting->RegistryURLStd();
  timeoutInSeconds_ = granting->TimeoutInSeconds();
  onPremiseMode_ = granting->OnPremiseMode();
}

void ConnectionInfos::RemoveKeywardInfos() {
  services_ = nullptr;
  ForgetResolvedURL();
  casStream_ = {};
  for (std::string* field : {&casUser_, &casUserUUID_, &casUserId_, &keywardURL_, &serviceURL_})
    field->clear();
}

void ConnectionInfos::RemoveTenant() {
  ForgetResolvedURL();
  host_.clear();
  tenantId_.clear();
}

std::string ConnectionInfos::ResolveServiceURL(const std::string& service) const {
  if (!services_ || registryURL_.empty()) return {};
  const std::string tenant = onPremiseMode_ ? kOnPremiseTenant : tenantId_;
  return services_->ResolveServiceURL({registryURL_, tenant, service, timeoutInSeconds_});
}

std::unique_ptr<CASSession> ConnectionInfos::RequestCASSessionBySecret() const {
  if (!services_) return nullptr;
  for (int attempt = 1;; ++attempt) {
    const std::optional<JSON::JIStream> secret = services_->RequestServiceSecret();
    if (secret && secret->Empty()) return nullptr;

    std::unique_ptr<CASSession> session;
    if (secret && !secret->ReadStringView("name").empty() && !secret->ReadStringView("key").empty()) {
      session = std::make_unique<CASSession>(StdKeywardURL(), secret->ReadStringView("name"),
                                             secret->ReadStringView("key"), casUser_, tenantId_);
    }
    if ((session && session->HasTGC()) || attempt == kSecretAttempts) return session;
    std::this_thread::sleep_for(kPauseBetweenAttempts);
  }
}

}  // namespace QZ
