#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <qz/node/context.h>
#include <qz/node/node.h>

#include "support/journal.h"
#include "support/wait.h"

namespace QZ::Testing {

/// A node that writes each call of a handler into `events`, after its hook, if any, has run:
///
///     OnText hello            OnBinary <bytes>       OnSubscribe topic
///     OnNodeConnect <user>    OnNodeDisconnect       OnNodeStopping 5
///     OnHypervisorConnect     OnHypervisorDisconnect OnHypervisorStopping 5
///     OnSoftMemoryLimitReached <pid> <mem> <limit>
///
/// Set the hooks before the launch. Declare what they capture before the launcher, which must go first.
template <class Base>
class Recording : public Base {
 public:
  explicit Recording(StringView name, const NodeSettings& settings = {}) : Base(name, settings) {}

  const Journal events;
  /// For texts and binaries alike.
  std::function<void(const Message& message, Channel& channel)> onMessage;
  std::function<ResultCode(const ChannelId& peer, const ChannelInfos& identity)> onNodeConnect;
  bool stopsWithHypervisor = true;

  /// Answers each message with itself. Of two nodes that talk, only one may.
  Recording& Echo() {
    onMessage = [](const Message& message, Channel& channel) { channel.AnswerBinary(message); };
    return *this;
  }

  std::vector<std::string> Texts() const { return events.Lines("OnText "); }
  /// Every peer that `OnNodeConnect` has announced.
  std::vector<ChannelId> Peers() const {
    const std::lock_guard lock(mutex_);
    return peers_;
  }

  using Base::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    return Handle("OnText ", text, channel);
  }
  ResultCode OnBinary(const Binary& bytes, Channel& channel) override {
    return Handle("OnBinary ", bytes, channel);
  }

  ResultCode OnNodeConnect(const ChannelId& peer, const ChannelInfos& identity) override {
    const ResultCode result = onNodeConnect ? onNodeConnect(peer, identity) : kOk;
    const std::lock_guard lock(mutex_);
    peers_.push_back(peer);
    events.Add("OnNodeConnect " + identity.StdCASUser());
    return result;
  }
  void OnNodeDisconnect(const ChannelId&) override { events.Add("OnNodeDisconnect"); }
  void OnNodeStopping(const ChannelId&, const StoppingInfos& infos) override {
    events.Add("OnNodeStopping " + std::to_string(infos.delayedTimeout));
  }

  void OnHypervisorConnect() override { events.Add("OnHypervisorConnect"); }
  void OnHypervisorDisconnect() override { events.Add("OnHypervisorDisconnect"); }
  void OnHypervisorStopping(const StoppingInfos& infos) override {
    if (stopsWithHypervisor) Base::OnHypervisorStopping(infos);
    events.Add("OnHypervisorStopping " + std::to_string(infos.delayedTimeout));
  }

  bool OnSubscribe(const StringView& topic) override {
    events.Add("OnSubscribe " + topic.ToString());
    return true;
  }
  void OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached& report) override {
    events.Add("OnSoftMemoryLimitReached " + std::to_string(report.pid) + " " + std::to_string(report.mem) +
               " " + std::to_string(report.limit));
  }

 private:
  ResultCode Handle(const char* handler, const Message& message, Channel& channel) {
    if (onMessage) onMessage(message, channel);
    events.Add(handler + message.ToString());
    return kOk;
  }

  mutable std::mutex mutex_;
  std::vector<ChannelId> peers_;
};

using RecordingNode = Recording<Node>;

/// Collects the messages of the errors that are published in `context` from now on.
inline Journal recordErrors(Context context) {
  Journal errors;
  context.RegisterErrors([errors](const StringView&, const StringView& message) { errors.Add(message); });
  return errors;
}

[[nodiscard]] inline bool waitForStatus(const NodeId& id, Status status) {
  return waitUntil([&] { return id.GetStatus() == status; });
}

}  // namespace QZ::Testing
