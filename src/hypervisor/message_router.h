#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <qz/core/result_code.h>

#include "hypervisor/stranger_documents.h"
#include "transport/stranger_bounds.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Channel;
class Client;
class GraphNode;
class HypervisorGrid;
class NodeGraph;
struct HypervisorCore;

/// A parsed control message. Everything in it lasts only for the handler's call: copy what you keep.
struct IncomingMessage {
  void Answer(const JSON::JOStream& answer) const;
  void Answer(std::string_view plainText) const;
  /// Answers a sender that waits for an answer, and nobody else: an answer to a plain message would reach its
  /// sender as a message of its own.
  void AnswerIfAsked(std::string_view plainText) const;

  std::string_view text;
  const JSON::JIStream& json;
  const Client& sender;
  /// Answers go here. A kept copy keeps the sender's request open.
  Channel& channel;
};

/// Who may send a message. When several routes share a name, the narrowest that admits the sender wins.
enum class Senders {
  kLocal,   ///< The hypervisor itself and tools on its machine; neither linked hypervisors nor WebSockets.
  kPeer,    ///< Any connection that is not a WebSocket.
  kAnyone,  ///< Any connection that has passed the gate.
};

/// Checks each text that reaches the hypervisor and hands it to the part that registered its name.
class MessageRouter {
 public:
  using Handler = std::function<void(const IncomingMessage&)>;
  /// Also gets the sender's vertex, or the one that a linked hypervisor names in "distant".
  using NodeHandler = std::function<void(GraphNode&, const IncomingMessage&)>;

  static constexpr std::string_view kOversizedReport =
      "The hypervisor received an oversized message from websocket";

  MessageRouter(HypervisorCore& core, NodeGraph& graph, HypervisorGrid& grid)
      : core_(core), graph_(graph), grid_(grid) {}

  /// A name takes one handler for each kind of sender.
  void Add(Senders senders, std::string_view name, Handler handler);
  /// A route for anyone that applies only when the message has `member`.
  void AddWhenPresent(std::string_view name, std::string_view member, Handler handler);
  /// A route for senders that have a vertex. It is tried last.
  void AddForNodes(std::string_view name, NodeHandler handler);
  /// A route for anyone that answers with a document, which may be large: it is not taken for a sender while
  /// the document gate says no (`MayMakeDocument`).
  void AddDocument(std::string_view name, Handler handler);
  /// Why a document is not made for a sender now. Until one is set, `CheckStrangerDocument` decides.
  using DocumentGate = std::function<DocumentRefusal(const Client&)>;
  void SetDocumentGate(DocumentGate gate) { documentGate_ = std::move(gate); }
  /// As `StrangerDocuments` says, for every document of this hypervisor; a sender that has logged in through
  /// the gate is held to its own bound only.
  DocumentRefusal CheckStrangerDocument(const Client& sender);
  /// Whether the document that `message` asks for may be made now, as the document gate says. When it may
  /// not, the sender is answered why, in {"status": "error", "message": text}, unless nothing reaches it.
  bool MayMakeDocument(const IncomingMessage& message);

  template <typename Part>
  void Add(Senders senders, std::string_view name, Part* part,
           void (Part::*handler)(const IncomingMessage&)) {
    Add(senders, name, std::bind_front(handler, part));
  }
  template <typename Part>
  void AddDocument(std::string_view name, Part* part, void (Part::*handler)(const IncomingMessage&)) {
    AddDocument(name, std::bind_front(handler, part));
  }
  template <typename Part>
  void AddForNodes(std::string_view name, Part* part,
                   void (Part::*handler)(GraphNode&, const IncomingMessage&)) {
    AddForNodes(name, std::bind_front(handler, part));
  }

  /// The vertex that speaks: the one named in "distant", or else the sender's own. Null when there is none.
  GraphNode* FindSenderNode(const IncomingMessage& message) const;

  /// Reports and closes a WebSocket client whose text is too long; true when it did.
  bool RefuseOversized(const Client& sender, std::string_view text);
  /// Reports a WebSocket client's message that only a linked hypervisor may send; true when it did.
  bool RefuseForged(const IncomingMessage& message);
  /// Reports a message that its sender has no right to send. The sender gets no answer.
  void Reject(const IncomingMessage& message);

  /// Returns `kNothingDone` for a text that is too long or not JSON. What fits no route is reported.
  ResultCode HandleText(const Client& sender, std::string_view text, Channel& channel);

 private:
  struct Routes {
    Handler local;
    Handler peer;
    Handler anyone;
    std::string memberRequiredOfAnyone;
    NodeHandler node;
  };

  Routes& RoutesOf(std::string_view name);
  void Route(std::string_view name, const IncomingMessage& message);
  void RouteWhileStopping(std::string_view name, const Client& sender);
  static const Handler* FindHandler(const Routes& routes, const IncomingMessage& message);
  /// Reports `complaint` followed by the text that `sender` sent and by `description`.
  void Report(std::string_view complaint, const IncomingMessage& message, std::string_view description = {});
  void Report(std::string_view complaint, const Client& sender, std::string_view text,
              std::string_view description = {});

  HypervisorCore& core_;
  NodeGraph& graph_;
  HypervisorGrid& grid_;
  std::map<std::string, Routes, std::less<>> routes_;
  DocumentGate documentGate_;
  StrangerDocuments strangerDocuments_;
};

}  // namespace QZ
