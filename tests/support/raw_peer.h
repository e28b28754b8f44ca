#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "transport/frame_decoder.h"
#include "transport/header_word.h"

namespace QZ {
class Socket;
}

namespace QZ::Testing {

/// A connection to a hypervisor that says exactly what the test tells it to, with no engine behind it. It
/// reads only while it is asked to wait. Whatever does not happen in time throws.
class RawPeer final : private FrameSink {
 public:
  enum class Link { kSocket, kWebSocket };

  /// `extraHeaders` are whole lines of the WebSocket's upgrade request. Compressed frames that come are
  /// inflated, so the lines may offer compression.
  explicit RawPeer(uint32_t port, Link link = Link::kSocket, const std::string& extraHeaders = {});
  ~RawPeer();

  void Send(std::string_view text, HeaderType type = HeaderType::kMessage);
  /// The same in a compressed frame, whether or not the other side agreed to compression.
  void SendCompressed(std::string_view text, HeaderType type = HeaderType::kMessage);
  void Send(const JSON::JOStream& message) { Send(message.ToString()); }
  /// Writes `bytes` as they stand, past the upgrade.
  void SendRaw(std::string_view bytes);
  void Close();

  /// Sends a request and returns its answers, text or binary, once it is over or the connection is.
  std::vector<std::string> Request(std::string_view text);
  /// The answers to the request of that number, text or binary, once it is over or the connection is.
  std::vector<std::string> AnswersTo(uint32_t number);
  /// Reads what has come, as one read would, waiting for it up to `limit`. The bytes read; 0 when nothing
  /// came, and also once the connection has ended.
  size_t ReadFor(std::chrono::milliseconds limit);
  bool HasEnded() const { return ended_; }
  /// The last answer; an empty object when there is none.
  JSON::JIStream Ask(std::string_view text);
  /// Returns once the hypervisor has handled what was sent so far, and what it said meanwhile has been read.
  void Sync();
  /// Sends a request without waiting for its answers, and returns its number.
  uint32_t SendRequest(std::string_view text);
  /// Takes the oldest message of that name, waiting for one if need be, and returns the number of the
  /// request that it answers.
  uint32_t ReceiveAnswer(std::string_view name);

  /// Sends "createNode" and returns the client number of "setId". The node claims a process of its own;
  /// `members` add to the declaration or replace its members.
  int32_t Declare(std::string_view pool, const JSON::JOStream& members = {});
  /// The same without waiting, for a declaration that is to be refused.
  void SendDeclaration(std::string_view pool, const JSON::JOStream& members = {});
  /// Sends "id?" and returns the unique id of its criterion.
  int32_t SendSelection(std::string_view pool, const JSON::JOStream& members = {});
  /// The client number of the node that the selection is given; nothing when it is refused.
  std::optional<int32_t> Select(std::string_view pool, const JSON::JOStream& members = {});

  /// Takes the oldest message of that name, waiting for one if need be.
  JSON::JIStream Receive(std::string_view name);
  /// Takes the oldest binary message, waiting for one if need be. `header` receives its header word.
  std::string ReceiveBinary(uint64_t* header = nullptr);
  /// Whether such a message waits to be taken, after a `Sync`.
  bool HasReceived(std::string_view name);
  /// Whether such a message has been read and waits to be taken. Reads nothing more, so that it also serves
  /// while the other side holds back what was sent.
  bool HasWaiting(std::string_view name) { return Find(name) != inbox_.end(); }
  /// Drops all that waits to be taken, after a `Sync`.
  void Discard();
  /// Waits for the other side to close the connection; false when it doesn't.
  [[nodiscard]] bool WaitUntilClosed();

  int32_t Id() const { return id_; }

 private:
  struct Incoming {
    uint64_t header;
    std::string payload;
  };

  void SendFrame(uint64_t header, std::string_view payload, bool compressed = false);
  /// False once the connection has ended.
  bool ReadMore();
  std::deque<Incoming>::iterator Find(std::string_view name);

  void OnMessageInPlace(std::span<const uint8_t> message) override;
  void OnMessage(Binary message) override;
  void OnPing(std::span<const uint8_t> payload) override;
  void OnPong() override {}

  std::unique_ptr<Socket> socket_;
  FrameDecoder decoder_;
  /// Made at the first compressed message.
  std::unique_ptr<Deflater> deflater_;
  std::deque<Incoming> inbox_;
  bool ended_ = false;
  uint32_t lastRequest_ = 0;
  int32_t lastSelection_ = 0;
  int32_t id_ = -1;
};

/// Parses a JSON object that the test has written itself.
JSON::JOStream members(std::string_view json);

/// A hypervisor linked to the one at `port` that only listens: it is sent all that the grid is told, and
/// answers nothing.
std::unique_ptr<RawPeer> linkStandIn(uint32_t port);

}  // namespace QZ::Testing
