/*
 * Runs an engine on two ports of its own and plays the other side of a node's conversation by
 * hand. Texts that arrive are logged, queued in an inbox under the mutex and announced by the
 * bell; Take wakes at the ring and removes the oldest match. Sync, Admit and AskToListen are built
 * from Send and Take, so each uses up the reply it waits for.
 */
#include "support/scripted_hypervisor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/socket_listener.h"
#include "support/wait.h"

namespace QZ::Testing {

ScriptedHypervisor::ScriptedHypervisor() {
  const auto socket = SocketListener::Create(0, false, true);
  const auto web = WebSocketListener::Create(0, false, true);
  // Port 0 lets the system choose, so the real numbers are read back from the listeners.
  socketPort_ = socket->GetPort();
  webPort_ = web->GetPort();
  engine_->AddConnector(socket);
  engine_->AddConnector(web);
  engine_->StartComputeThread(this, "scripted");
  ioThread_ = std::thread([this] { engine_->Run(*this); });
}

ScriptedHypervisor::~ScriptedHypervisor() {
  // Run occupies the I/O thread until Stop, and a thread must be joined before its object goes.
  engine_->Stop();
  ioThread_.join();
}

Context ScriptedHypervisor::WebContext(Context::GrantingCallback callback) const {
  return {"127.0.0.1:" + std::to_string(webPort_), false, std::move(callback)};
}

ScriptedHypervisor::Received ScriptedHypervisor::Take(std::string_view name) {
  Received taken;
  // Search and removal share one lock inside the condition, so a message is taken once at most.
  const bool arrived = waitForRing([&] {
    const std::lock_guard lock(mutex_);
    const auto found = std::find_if(inbox_.begin(), inbox_.end(), [&](const Received& received) {
      return received.message.ReadStringView("_") == name;
    });
    if (found == inbox_.end()) return false;
    taken = std::move(*found);
    inbox_.erase(found);
    return true;
  });
  if (!arrived)
    throw std::runtime_error("no " + std::string(name) + " in " + testing::PrintToString(log_.Lines()));
  return taken;
}

void ScriptedHypervisor::Send(const Client& node, const std::string& text, HeaderType type) {
  engine_->QueueOutgoing(node, HeaderWord::Make(false, type), Message(text));
}

void ScriptedHypervisor::Sync(const Client& node) {
  Send(node, R"({"_":"ping"})");
  Take("pong");
}

Client ScriptedHypervisor::Admit(int id, const std::string& more) {
  const Client node = Take("createNode").sender;
  Send(node, R"({"_":"setId","uuid":"cScriptedHypervisor000000","usage":true,"id":)" + std::to_string(id) +
                 more + "}");
  return node;
}

std::string ScriptedHypervisor::AskToListen(const Client& node, ConnectionType type,
                                            const std::string& more) {
  const std::string kind = R"("type":)" + std::to_string(static_cast<int>(type));
  Send(node, R"({"_":"listen?","onlyLocal":true,)" + kind + more + "}");
  const JSON::JIStream endpoint = Take("listen!").message;
  const std::string port = std::to_string(endpoint.ReadInt32("port"));
  // Has no outer braces, so that a test can set these members into a message of its own.
  return kind + R"(,"shm":)" + std::to_string(endpoint.ReadUint32("shm")) + R"(,"ip":"127.0.0.1","port":)" +
         port + R"(,"url":"ws://127.0.0.1:)" + port + '"';
}

ResultCode ScriptedHypervisor::HandleTextMessage(HeaderType, const Client& sender, const StringView& text,
                                                 Channel& channel) {
  Received received{{}, sender, channel};
  received.message.Parse(text);
  log_.Add(text);
  {
    const std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(received));
  }
  // Rung once the lock is released, since a woken Take locks the same mutex.
  ringWaiters();
  return kOk;
}

}  // namespace QZ::Testing
