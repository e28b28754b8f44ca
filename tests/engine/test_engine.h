#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qz/engine/signaler_data.h>

#include "engine/answer_holder.h"
#include "engine/engine.h"
#include "support/journal.h"
#include "support/wait.h"
#include "transport/socket.h"

namespace QZ::Testing {

using Texts = std::vector<std::string>;

inline constexpr ClientId kFirstId = makeClientId(1, 1);
inline constexpr ClientId kSecondId = makeClientId(1, 2);

/// The journal's lines once there are at least `count`, or what there is when patience runs out.
Texts waitForLines(const Journal& journal, std::size_t count);

/// What a handler is given.
struct Incoming {
  HeaderType type;
  Client sender;
  std::string bytes;
  bool binary;
  Channel& channel;
};

/// An engine with a minimal owner, which stops as a node does and journals what it is handed.
class TestEngine : public EngineHandler {
 public:
  using Handler = std::function<void(const Incoming&)>;
  struct Options {
    Handler onMessage;
    EngineOptions engine;
    bool computeThread = true;
    WriteHook writeHook;
    std::shared_ptr<TrafficRecorder> recorder;
  };

  TestEngine() : TestEngine(Options()) {}
  explicit TestEngine(Handler onMessage) : TestEngine(Options{.onMessage = std::move(onMessage)}) {}
  explicit TestEngine(Options options);
  ~TestEngine() override;

  Engine* operator->() const { return engine_.get(); }
  Engine& operator*() const { return *engine_; }

  /// Asks for the stop and waits for the I/O loop to end.
  void StopAndJoin();
  void Join();

  /// Connects in-process; `other` sees us as `kFirstId`, and we see it as `kSecondId`.
  Client ConnectTo(TestEngine& other) const {
    return engine_->ConnectInProcess(kSecondId, &*other, kFirstId);
  }
  /// The port of a new listener on the loopback address.
  int ListenOnSocket(bool secure = false) const;
  int ListenOnWebSocket() const;
  std::uint32_t ListenOnShm() const;
  /// The client that joined as number `index`, waiting for it.
  Client WaitForClient(std::size_t index = 0) const;

  /// Every message but "stop" and "close".
  Journal messages;
  /// The calls on the I/O thread: "removed" and "stopping <seconds>".
  Journal events;

 private:
  ResultCode HandleBinaryMessage(HeaderType, const Client&, const Binary&, Channel&) override;
  ResultCode HandleTextMessage(HeaderType, const Client&, const StringView&, Channel&) override;
  bool HandleSubscription(const StringView& topic) override { return topic != "refused"; }
  void OnConnectionRemoved(const Client& client) override;
  void OnHypervisorStopping(std::uint32_t delayedTimeout) override;

  const Options options_;
  const std::shared_ptr<Engine> engine_;
  std::thread io_;
};

/// Journals its answers, "Join" and "deleted", and then signals.
class JournalResults : public Results {
 public:
  struct Outcome {
    Journal journal;
    SignalerData deleted;
  };
  using OnAnswer = std::function<void(const std::string&, Channel&)>;

  JournalResults(Engine& engine, std::shared_ptr<Outcome> outcome, OnAnswer onAnswer);
  ~JournalResults() override;

 private:
  ResultCode OnText(const StringView& answer, Channel& channel) override;
  ResultCode Join() override;

  const std::shared_ptr<Outcome> outcome_;
  const OnAnswer onAnswer_;
};

/// Sends one request through a new `JournalResults`.
std::shared_ptr<JournalResults::Outcome> request(TestEngine& from, const Client& to, const std::string& text,
                                                 const SendOptions& options = {},
                                                 JournalResults::OnAnswer onAnswer = {});

/// A TCP connection that is written and read byte by byte.
class BytePeer {
 public:
  explicit BytePeer(int port);

  void Write(const std::string& bytes);
  /// One unmasked frame that holds a header word and `payload`.
  void WriteMessage(HeaderType type, const std::string& payload);
  /// Fewer bytes when the connection ends first.
  std::string Read(std::size_t count);
  void Close() { socket_->Close(); }

 private:
  std::unique_ptr<Socket> socket_;
};

/// `size` bytes that do not repeat with any short period.
std::string patternOf(std::size_t size);

}  // namespace QZ::Testing
