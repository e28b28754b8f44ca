#include <qz/auth/cas_session.h>
#include <qz/auth/channel_infos.h>
#include <qz/auth/credentials.h>
#include <qz/core/json/jostream.h>

#include "auth/connection_infos.h"

namespace QZ {
namespace {

const std::string& noText() {
  static const auto* const text = new std::string;
  return *text;
}

}  // namespace

const ChannelInfos ChannelInfos::none(nullptr);

ChannelInfos::ChannelInfos() : identity_(std::make_unique<ConnectionInfos>(nullptr, std::string())) {}

ChannelInfos::ChannelInfos(const JSON::JIStream& credentials)
    : identity_(std::make_unique<ConnectionInfos>(nullptr, credentials)) {}

ChannelInfos::ChannelInfos(StringView host, StringView casUser, StringView serviceURL, StringView uuid)
    : identity_(std::make_unique<ConnectionInfos>(host.ToString(), casUser.ToString(), serviceURL.ToString(),
                                                  uuid.ToString())) {}

ChannelInfos::ChannelInfos(const ConnectionInfos& identity) : ChannelInfos(&identity) {}

ChannelInfos::ChannelInfos(const ConnectionInfos* identity)
    : identity_(identity ? std::make_unique<ConnectionInfos>(*identity) : nullptr) {}

ChannelInfos::ChannelInfos(const ChannelInfos& other) : ChannelInfos(other.identity_.get()) {}

ChannelInfos& ChannelInfos::operator=(const ChannelInfos& other) {
  if (this != &other) *this = ChannelInfos(other);
  return *this;
}

ChannelInfos::ChannelInfos(ChannelInfos&& other) noexcept = default;
ChannelInfos& ChannelInfos::operator=(ChannelInfos&& other) noexcept = default;
ChannelInfos::~ChannelInfos() = default;

bool ChannelInfos::operator==(const ChannelInfos& other) const {
  if (!identity_ || !other.identity_) return identity_ == other.identity_;
  return identity_->HasSameUserAndTenant(*other.identity_);
}

ZRTUnicodeString ChannelInfos::CASUser() const { return fromUtf8String(StdCASUser()); }
ZRTUnicodeString ChannelInfos::CASUserId() const { return fromUtf8String(StdCASUserId()); }
ZRTUnicodeString ChannelInfos::CASUserUUID() const { return fromUtf8String(StdCASUserUUID()); }
ZRTUnicodeString ChannelInfos::Host() const { return fromUtf8String(StdHost()); }
ZRTUnicodeString ChannelInfos::TenantId() const { return fromUtf8String(StdTenantId()); }
ZRTUnicodeString ChannelInfos::ServiceURL() const { return fromUtf8String(StdServiceURL()); }
ZRTUnicodeString ChannelInfos::RegistryURL() const { return fromUtf8String(StdRegistryURL()); }
ZRTUnicodeString ChannelInfos::KeywardURL() const { return fromUtf8String(StdKeywardURL()); }

const std::string& ChannelInfos::StdCASUser() const { return identity_ ? identity_->StdCASUser() : noText(); }

const std::string& ChannelInfos::StdCASUserId() const {
  return identity_ ? identity_->StdCASUserId() : noText();
}

const std::string& ChannelInfos::StdCASUserUUID() const {
  return identity_ ? identity_->StdCASUserUUID() : noText();
}

const std::string& ChannelInfos::StdHost() const { return identity_ ? identity_->StdHost() : noText(); }

const std::string& ChannelInfos::StdTenantId() const {
  return identity_ ? identity_->StdTenantId() : noText();
}

const std::string& ChannelInfos::StdServiceURL() const {
  return identity_ ? identity_->StdServiceURL() : noText();
}

const std::string& ChannelInfos::StdRegistryURL() const {
  return identity_ ? identity_->StdRegistryURL() : noText();
}

const std::string& ChannelInfos::StdKeywardURL() const {
  return identity_ ? identity_->StdKeywardURL() : noText();
}

ZRTUnicodeString ChannelInfos::GetURL(StringView service) const { return fromUtf8String(GetStdURL(service)); }

std::string ChannelInfos::GetStdURL(StringView service) const {
  return identity_ ? identity_->ResolveServiceURL(service.ToString()) : std::string();
}

JSON::JIStream ChannelInfos::CASStream() const {
  return identity_ ? identity_->CASStream() : JSON::JIStream();
}

JSON::JOStream ChannelInfos::OnBehalfStream() const {
  JSON::JOStream credentials;
  if (identity_) identity_->OnBehalfStream(credentials);
  return credentials;
}

void ChannelInfos::RemoveKeywardInfos() {
  if (identity_) identity_->RemoveKeywardInfos();
}

void ChannelInfos::RemoveTenant() {
  if (identity_) identity_->RemoveTenant();
}

std::unique_ptr<CASSession> ChannelInfos::RequestCASSessionBySecret() const {
  return identity_ ? identity_->RequestCASSessionBySecret() : nullptr;
}

JSON::JIStream Credentials::Stream() const { return infos_.CASStream(); }

JSON::JOStream Credentials::OnBehalfStream() const { return infos_.OnBehalfStream(); }

}  // namespace QZ
