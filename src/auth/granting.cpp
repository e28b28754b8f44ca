#include <utility>

#include <qz/auth/granting.h>
#include <qz/core/json/jistream.h>

namespace QZ {
namespace {

constexpr double kDefaultTimeoutInSeconds = 60.0;

}  // namespace

Granting::Granting(const std::string& forWho, const std::string& keywardURL, const std::string& registryURL,
                   double timeoutInSeconds, bool onPremiseMode)
    : forWho_(forWho),
      keywardURL_(keywardURL),
      registryURL_(registryURL),
      timeoutInSeconds_(timeoutInSeconds),
      onPremiseMode_(onPremiseMode) {}

ZRTUnicodeString Granting::ForWho() const { return fromUtf8String(forWho_); }
ZRTUnicodeString Granting::KeywardURL() const { return fromUtf8String(keywardURL_); }
ZRTUnicodeString Granting::RegistryURL() const { return fromUtf8String(registryURL_); }

bool Granting::UnSerialize(const JSON::JIStream& credentials, std::unique_ptr<Granting>& slot) {
  const double timeout = credentials.Exist("timeoutInSeconds") ? credentials.ReadDouble("timeoutInSeconds")
                                                               : kDefaultTimeoutInSeconds;
  auto read = std::make_unique<Granting>(
      credentials.ReadStdString("from"), credentials.ReadStdString("keywardURL"),
      credentials.ReadStdString("registryURL"), timeout, credentials.ReadBoolean("onPremiseMode"));
  if (slot && slot->keywardURL_ != read->keywardURL_ && slot->registryURL_ != read->registryURL_)
    return false;
  slot = std::move(read);
  return true;
}

}  // namespace QZ
