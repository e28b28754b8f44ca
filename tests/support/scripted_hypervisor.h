#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <qz/core/json/jistream.h>
#include <qz/node/connection_type.h>
#include <qz/node/context.h>

#include "engine/engine.h"
#include "support/journal.h"

namespace QZ::Testing {

/// A real engine on real ports that says nothing but what the test tells it to. It also serves as a peer that
/// speaks the protocol by hand.
class ScriptedHypervisor final : private EngineHandler {
 public:
  struct Received {
    JSON::JIStream message;
    Client sender;
    Channel channel;
  };

  ScriptedHypervisor();
  ~ScriptedHypervisor() override;

  Context SocketContext() const { return Context(socketPort_); }
  Context WebContext(Context::GrantingCallback callback = {}) const;
  Engine& GetEngine() const { return *engine_; }

  /// Every text so far.
  const Journal& Log() const { return log_; }
  /// Waits for the oldest message of that name that has not been taken yet. Throws when none comes.
  Received Take(std::string_view name);
  void Send(const Client& node, const std::string& text, HeaderType type = HeaderType::kMessage);
  /// Returns once the node has handled all that was sent to it, and all that it sent until then has arrived.
  void Sync(const Client& node);

  /// Takes the next "createNode" and answers it with "setId"; `more` are further members, each after a comma.
  Client Admit(int id, const std::string& more = {});
  /// Has an admitted node open an endpoint, and returns the members with which "connect!" names it.
  std::string AskToListen(const Client& node, ConnectionType type, const std::string& more = {});

 private:
  ResultCode HandleBinaryMessage(HeaderType, const Client&, const Binary&, Channel&) override { return kOk; }
  ResultCode HandleTextMessage(HeaderType, const Client& sender, const StringView& text,
                               Channel& channel) override;

  const std::shared_ptr<Engine> engine_ = Engine::Create({.name = "scripted", .acceptsNodeControl = false});
  int socketPort_ = 0;
  int webPort_ = 0;
  Journal log_;
  std::mutex mutex_;
  std::deque<Received> inbox_;
  std::thread ioThread_;
};

}  // namespace QZ::Testing
