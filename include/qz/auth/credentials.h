#pragma once

#include <qz/auth/channel_infos.h>
#include <qz/core/export.h>

namespace QZ {

/// An identity handed out as credentials. Copies are independent; see `ChannelInfos` for the fields.
class QZ_API Credentials {
 public:
  Credentials() = default;
  explicit Credentials(const ConnectionInfos& identity) : infos_(identity) {}

  /// From the object that `OnBehalfStream` gives.
  explicit Credentials(const JSON::JIStream& credentials) : infos_(credentials) {}

  ZRTUnicodeString CASUser() const { return infos_.CASUser(); }
  ZRTUnicodeString CASUserId() const { return infos_.CASUserId(); }
  ZRTUnicodeString ServiceURL() const { return infos_.ServiceURL(); }

  /// May block to ask the registry.
  ZRTUnicodeString KeywardURL() const { return infos_.KeywardURL(); }

  /// The CAS server's validation answer, as JSON.
  JSON::JIStream Stream() const;
  JSON::JOStream OnBehalfStream() const;
  ChannelInfos GetInfos() const { return infos_; }

 private:
  ChannelInfos infos_;
};

}  // namespace QZ
