#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/engine/channel_id.h>
#include <qz/engine/interruption.h>
#include <qz/engine/status.h>

class ZRTUnicodeString;

namespace QZ {

class Binary;
class CASSession;
class ChannelImpl;
class ChannelInfos;
class Credentials;
class Message;
class NodeId;
class Results;
class TraceContext;

/// Comes with every incoming message: the way to answer it, to learn who sent it and to notice that the
/// sender lost interest. A handler may copy it and answer later, from any thread. A request ends, and its
/// sender stops waiting, when the last copy goes away.
///
/// A default-constructed channel, and one that outlives its node, acts as closed.
class QZ_API Channel {
 public:
  Channel() = default;
  Channel(const Channel& other);
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel other) noexcept;
  ~Channel();

  /// Queues an answer; any number may be given. Answering an answer opens a follow-up request, and answering
  /// a plain message sends a plain message. `kFail` when the node has stopped or the peer is closing.
  ResultCode AnswerText(const Message& answer) const;
  ResultCode AnswerBinary(const Binary& answer) const;

  /// Closes the connection to the sender; what it had sent and is still queued is not handled.
  /// `kFail` when it was rejected before.
  ResultCode Reject() const;
  ResultCode Reject(const ZRTUnicodeString& reason) const;

  /// Hands `payload` to `results`, as an answer from this channel's peer, ahead of all queued input.
  ResultCode PushFrontInput(Results* results, const Binary& payload) const;

  /// `kConnected` or `kClosed`.
  Status GetStatus() const;
  ChannelId GetId() const;
  NodeId ToNodeId() const;
  bool IsWebSocket() const;
  /// The context the message was sent with, or `TraceContext::none`.
  const TraceContext& GetTraceContext() const;

  /// Who the peer is, as far as it has authenticated.
  ChannelInfos GetInfos() const;
  /// `kFail` when the peer has no identity or no authentication service is known for it.
  ResultCode GetCredentials(Credentials& credentials) const;
  /// Null when the peer has no identity.
  std::unique_ptr<CASSession> RequestCASSessionBySecret() const;

  /// True once the requester has interrupted the request or the node has been asked to stop.
  bool IsInterrupted() const;
  InterruptReason GetInterruptedReason() const;
  /// An interruption that fires with this channel: pass it with the requests made on the sender's behalf.
  Interruption GetChainedInterrupt() const;

  /// By `GetId`: all channels of one peer are equal.
  bool operator==(const Channel& other) const;
  bool operator<(const Channel& other) const;

 private:
  friend class ChannelImpl;

  ChannelImpl* impl_ = nullptr;
};

}  // namespace QZ
