#include <chrono>
#include <optional>
#include <thread>

#include <qz/auth/cas_session.h>
#include <qz/node/private_services.h>

#include "auth/connection_infos.h"
#include "node/authentication_client.h"
#include "node/authentication_pools.h"

namespace QZ {
namespace {

constexpr int kSecretTimeoutInMs = 10000;
constexpr int kSecretAttempts = 2;
/// Gives the program that manages the secret the time to supply or renew it.
constexpr std::chrono::milliseconds kPauseBetweenAttempts{2000};

/// The hypervisor's {"name", "key"}, which is an empty object when it authenticates nobody.
std::optional<JSON::JIStream> requestServiceSecret(ContextImpl& context) {
  std::optional<JSON::JIStream> secret;
  const auto keep = [&secret](const Message& answer, Channel&) {
    if (JSON::JIStream record; record.Parse(answer)) secret = record;
    return kOk;
  };

  LibraryNode node{std::string(kCredentialsPool)};
  if (failed(node.Start(context))) return std::nullopt;
  PrivateServices::CallAndWait(node, node.GetHypervisorId(), Message(R"({"_":"secret?"})"), keep,
                               {.timeout = kSecretTimeoutInMs});
  node.StopAndJoin();
  return secret;
}

}  // namespace

std::string ConnectionInfos::ResolveServiceURL(const std::string& service) const {
  if (!context_ || registryURL_.empty()) return {};
  AuthenticationClient client;
  if (failed(client.Start(*context_))) {
    client.GetImpl().PublishError("unable to launch the authClientNode to contact Corvane");
    return {};
  }

  const std::string tenant = onPremiseMode_ ? kOnPremiseTenant : tenantId_;
  std::string url = client.RequestServiceUrl({registryURL_, tenant, service, timeoutInSeconds_});
  if (url.empty()) {
    client.GetImpl().PublishError("unable to retrieve the service URL (" + service + ") from the Corvane (" +
                                  registryURL_ + ") with the given tenant (" + tenant + ")");
  }
  return url;
}

std::unique_ptr<CASSession> ConnectionInfos::RequestCASSessionBySecret() const {
  if (!context_) return nullptr;
  for (int attempt = 1;; ++attempt) {
    const std::optional<JSON::JIStream> secret = requestServiceSecret(*context_);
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
