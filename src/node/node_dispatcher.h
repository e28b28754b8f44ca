#pragma once

#include <string_view>

#include <qz/core/json/jistream.h>

#include "engine/engine_handler.h"

namespace QZ {

class Node;
struct NodeParts;

/// Takes what a node's engine delivers. The traffic of peers goes straight to the user's handlers; the rest
/// are control messages, which go by name to the part that holds the state for them.
class NodeDispatcher final : public EngineHandler {
 public:
  explicit NodeDispatcher(NodeParts& parts) : parts_(parts) {}

  bool HandleBeforeAuthentication(const Client& sender, const Binary& payload, Channel& channel) override;
  ResultCode HandleBinaryMessage(HeaderType type, const Client& sender, const Binary& payload,
                                 Channel& channel) override;
  ResultCode HandleTextMessage(HeaderType type, const Client& sender, const StringView& text,
                               Channel& channel) override;
  bool HandleSubscription(const StringView& topic) override;
  void OnConnectionRemoved(const Client& peer) override;
  void OnHypervisorStopping(std::uint32_t delayedTimeout) override;
  bool TrustsStoppingNotice(const Client& sender) override;

 private:
  struct Control;
  using Route = void (*)(NodeDispatcher& self, const Control& control);

  static Route FindRoute(std::string_view name);
  ResultCode HandleControlMessage(const Client& sender, const StringView& text, Channel& channel);

  /// Null when there is no user, or it has been told that the node has stopped.
  Node* GetListeningUser() const;

  void OnSetId(const JSON::JIStream& message);
  void OnListenRequest(const JSON::JIStream& request, Channel& channel);
  void OnSoftMemoryLimit(const JSON::JIStream& message);
  void OnStopAnnounced(const JSON::JIStream& message);
  void OnPeerStopping(const JSON::JIStream& message, const Client& peer);
  void OnClose();

  NodeParts& parts_;
  bool disconnectNotified_ = false;
};

}  // namespace QZ
