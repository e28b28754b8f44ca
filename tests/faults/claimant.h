#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>

#include "transport/frame_decoder.h"
#include "transport/header_word.h"

namespace QZ {
class Socket;
}

namespace QZ::Testing {

/// A stranger on a node's WebSocket port, with no engine behind it: it claims whatever the test tells it to,
/// answers what it is asked, and keeps everything else that the node sends it. Whatever does not happen in
/// time throws.
class Claimant final : private FrameSink {
 public:
  struct Incoming {
    std::uint64_t header;
    std::string payload;
  };

  explicit Claimant(int port);
  ~Claimant();

  void Send(std::string_view text, HeaderType type = HeaderType::kMessage);
  /// Introduces itself with a "setPool" of these members, as a dialling node does.
  void Claim(const JSON::JOStream& members);
  /// Sends a request and returns its last answer once the request is over; empty when none came. A node
  /// handles the messages of one peer in order, so it has then handled all that was sent before.
  std::string Ask(std::string_view text);
  /// Sends a request and leaves its answers waiting; returns its number.
  std::uint32_t SendRequest(std::string_view text);
  /// The answers to the requests up to `number` that are still waiting, in the order they came, once all
  /// those requests are over.
  std::vector<std::string> AnswersUntil(std::uint32_t number);
  /// Answers each request that the node sends it with `answer`, until `done` holds.
  void AnswerUntil(const std::function<bool()>& done, std::string_view answer);
  /// What the node sent it that was no answer to a request of its own.
  const std::vector<Incoming>& Unasked() const { return unasked_; }

  void Leave();
  /// Waits for the node to close the connection; false when it doesn't.
  [[nodiscard]] bool WaitUntilClosed();

 private:
  void SendFrame(std::uint64_t header, std::string_view payload);
  /// False once the connection has ended; `patience` 0 returns at once when nothing waits.
  bool ReadMore(std::chrono::milliseconds patience);

  void OnMessageInPlace(std::span<const std::uint8_t> message) override;
  void OnMessage(Binary message) override;
  void OnPing(std::span<const std::uint8_t> payload) override;
  void OnPong() override {}

  std::unique_ptr<Socket> socket_;
  FrameDecoder decoder_;
  std::vector<Incoming> answers_;
  std::vector<Incoming> unasked_;
  std::uint32_t lastRequest_ = 0;
  bool ended_ = false;
};

}  // namespace QZ::Testing
