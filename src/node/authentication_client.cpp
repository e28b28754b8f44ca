#include "node/authentication_client.h"

#include <qz/core/json/jostream.h>
#include <qz/node/private_services.h>

#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "node/authentication_pools.h"
#include "node/context_impl.h"
#include "node/node_id_impl.h"

namespace QZ {
namespace {

/// A hypervisor that has refused a selection is not asked again without a pause.
constexpr double kRetryDelayInSeconds = 0.05;

JSON::JOStream makeLookup(const ServiceQuery& query, std::string_view pool,
                          const JSON::JIStream& createNode) {
  JSON::JOStream request;
  request.Add("registry", query.registryUrl)
      .Add("tenant", query.tenant)
      .Add("service", query.service)
      .Add("pool", pool)
      .Add("timeoutInMilliseconds", toMilliseconds(query.timeoutInSeconds))
      .Add("createNode", JSON::JOStream(createNode));
  return request;
}

}  // namespace

ResultCode AuthenticationClient::Start(ContextImpl& context) {
  const ResultCode result = LibraryNode::Start(context);
  if (succeeded(result)) KeepSelected();
  return result;
}

bool AuthenticationClient::IsConnected() const {
  const std::lock_guard lock(mutex_);
  return authNode_.GetStatus() == Status::kConnected;
}

bool AuthenticationClient::SendTicketValidation(ClientId requester, const TicketQuery& query) {
  JSON::JOStream request;
  writeClientId(request, requester);
  request.Add("keywardURL", query.keywardUrl)
      .Add("serviceURL", query.serviceUrl)
      .Add("serviceTicket", query.ticket)
      .Add("timeoutInMilliseconds", toMilliseconds(query.timeoutInSeconds));
  return SendText(KeepSelected(), request.ToMessage()) == kOk;
}

void AuthenticationClient::SendRegistryLookup(ClientId requester, const ServiceQuery& query,
                                              std::string_view pool, const JSON::JIStream& createNode) {
  JSON::JOStream request = makeLookup(query, pool, createNode);
  writeClientId(request, requester);
  SendText(KeepSelected(), request.ToMessage());
}

std::string AuthenticationClient::RequestServiceUrl(const ServiceQuery& query) {
  if (query.registryUrl.empty()) return {};
  const ResultCode result = SendTextAndWaitWithTimeout(KeepSelected(), makeLookup(query, {}, {}).ToMessage(),
                                                       toMilliseconds(query.timeoutInSeconds));
  const std::lock_guard lock(mutex_);
  const std::string url = std::exchange(lastServiceUrl_, {});
  return result == kOk ? url : std::string();
}

NodeId AuthenticationClient::KeepSelected() {
  const std::lock_guard lock(mutex_);
  NodePool pool;
  if (authNode_.GetStatus() == Status::kClosed && succeeded(GetImpl().Connect(kAuthenticationPool, pool))) {
    authNode_ = NodeId();
    authNode_.OnStatusChange([this](const NodeId& id, const StringView&) { OnSelectionChanged(id); });
    pool.Select(authNode_, Criterion::OnlyMyHypervisor());
  }
  return authNode_;
}

void AuthenticationClient::OnSelectionChanged(const NodeId& id) {
  if (id.GetStatus() == Status::kConnected) {
    wasConnected_ = true;
  } else if (std::exchange(wasConnected_, false)) {
    KeepSelected();
  } else {
    PrivateServices::PushDelayedCallback(
        *this, [this] { KeepSelected(); }, kRetryDelayInSeconds);
  }
}

ResultCode AuthenticationClient::OnText(const StringView& text, Channel& channel) {
  JSON::JIStream answer;
  if (!IsFromAuthenticationNode(channel) || !answer.ParseView(text)) return kOk;
  if (owner_ && hasClientId(answer)) {
    PostToOwner(answer);
  } else {
    const std::lock_guard lock(mutex_);
    lastServiceUrl_ = answer.ReadStdString("serviceURL");
  }
  return kOk;
}

/// By the connection, since a peer can call itself anything.
bool AuthenticationClient::IsFromAuthenticationNode(const Channel& channel) const {
  const std::lock_guard lock(mutex_);
  return authNode_.GetImpl()->IsBoundTo(ChannelImpl::Of(channel)->GetClient());
}

void AuthenticationClient::PostToOwner(const JSON::JIStream& answer) const {
  if (!answer.Exist("xml") && !answer.Exist("serviceURL")) return;
  const char* name = answer.Exist("xml") ? "authenticationAnswer" : "registryAnswer";
  owner_->PostText(JSON::JOStream(answer).Add("_", name).ToMessage());
}

}  // namespace QZ
