#include <optional>
#include <string>

#include <qz/node/private_services.h>

#include "node/authentication_client.h"
#include "node/authentication_pools.h"
#include "node/context_impl.h"
#include "node/peer_quoting.h"

namespace QZ {
namespace {

constexpr int kSecretTimeoutInMs = 10000;

}  // namespace

std::string ContextImpl::ResolveServiceURL(const ServiceQuery& query) {
  AuthenticationClient client;
  if (failed(client.Start(*this))) {
    client.GetImpl().PublishError("unable to launch the authClientNode to contact Corvane");
    return {};
  }

  std::string url = client.RequestServiceUrl(query);
  if (url.empty()) {
    // The tenant is the one that a peer logged in with.
    client.GetImpl().PublishError("unable to retrieve the service URL (" + query.service +
                                  ") from the Corvane (" + query.registryUrl + ") with the given tenant (" +
                                  quotePeerValue(query.tenant) + ")");
  }
  return url;
}

std::optional<JSON::JIStream> ContextImpl::RequestServiceSecret() {
  std::optional<JSON::JIStream> secret;
  const auto keep = [&secret](const Message& answer, Channel&) {
    if (JSON::JIStream record; record.Parse(answer)) secret = record;
    return kOk;
  };

  LibraryNode node{std::string(kCredentialsPool)};
  if (failed(node.Start(*this))) return std::nullopt;
  PrivateServices::CallAndWait(node, node.EnsureHypervisorId(), Message(R"({"_":"secret?"})"), keep,
                               {.timeout = kSecretTimeoutInMs});
  node.StopAndJoin();
  return secret;
}

}  // namespace QZ
