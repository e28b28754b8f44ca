#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <qz/core/json/jistream.h>

#include "auth/identity_services.h"
#include "engine/client_id.h"
#include "node/library_node.h"

namespace QZ {

/// Asks a CAS server whom a ticket stands for.
struct TicketQuery {
  std::string keywardUrl;
  std::string serviceUrl;
  std::string ticket;
  double timeoutInSeconds;
};

/// Talks to the authentication node of its own hypervisor, and selects it again whenever it is lost.
/// Thread-safe, except that only one `RequestServiceUrl` may wait at a time.
class AuthenticationClient final : public LibraryNode {
 public:
  /// A temporary client, for `RequestServiceUrl`.
  AuthenticationClient() : LibraryNode("qz.local.authClientNode") {}
  /// Answers for a requester are posted to `owner`, as "authenticationAnswer" and "registryAnswer".
  AuthenticationClient(std::string name, Engine& owner) : LibraryNode(std::move(name)), owner_(&owner) {}
  ~AuthenticationClient() override { StopAndJoin(); }

  /// Also begins the selection. Requests that are made before it completes wait for it.
  ResultCode Start(ContextImpl& context);
  bool IsConnected() const;

  /// `requester` only serves to recognise the answer. False when nothing was sent.
  bool SendTicketValidation(ClientId requester, const TicketQuery& query);
  /// The answer, which may never come, repeats `requester`, `pool` and `createNode`.
  void SendRegistryLookup(ClientId requester, const ServiceQuery& query, std::string_view pool,
                          const JSON::JIStream& createNode);
  /// Waits for the URL. Empty when the registry gives none in time.
  std::string RequestServiceUrl(const ServiceQuery& query);

 private:
  using LibraryNode::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override;

  NodeId KeepSelected();
  void OnSelectionChanged(const NodeId& id);
  bool IsFromAuthenticationNode(const Channel& channel) const;
  void PostToOwner(const JSON::JIStream& answer) const;

  Engine* const owner_ = nullptr;
  bool wasConnected_ = false;  ///< The node's own thread only.

  mutable std::mutex mutex_;  ///< Guards what follows.
  NodeId authNode_;
  std::string lastServiceUrl_;
};

}  // namespace QZ
