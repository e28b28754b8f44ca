#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/queued_message.h"
#include "transport/frame_decoder.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"

// Between messages and the frames of a byte stream. No I/O.
//
// A frame's payload is the header word, then, if that has the trace flag, a flag byte and (flag 1) a trace
// context, then the message. With compression, all of that is compressed.

namespace QZ {

/// Room for what precedes a message in its frame's payload: the header word and a trace context as we write
/// it (a flag, a length and some 40 bytes of JSON), with plenty to spare. A bound on messages adds it.
inline constexpr std::size_t kMessagePrefixAllowance = 256;

/// The bytes that precede the body of a frame.
struct FrameHead {
  std::array<std::uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> bytes;
  std::size_t size = 0;
};

/// Turns `message.payload` into the body of the message's frame and fills in `head`, which stays empty for a
/// type that never travels. `deflater` is optional. False when compression fails, which ends the stream.
[[nodiscard]] bool encodeFrame(QueuedMessage& message, Deflater* deflater, FrameHead& head);

/// Feeds a decoder and gathers what comes out. Malformed messages are dropped.
class FrameCollector final : private FrameSink {
 public:
  FrameCollector(FrameDecoder& decoder, std::vector<QueuedMessage>& messages)
      : decoder_(decoder), messages_(messages) {}

  // As the decoder's; false when the stream must be dropped. `bytes` need not outlive the call.
  [[nodiscard]] bool Feed(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool CommitPayload(std::size_t count);
  /// Why the stream must be dropped, if it must.
  FrameError GetError() const { return error_; }

  /// What the messages gathered so far hold, each with kQueuedMessageOverhead, as the bounds on a peer's
  /// input count them.
  std::size_t GetCost() const { return cost_; }
  /// The frame that answers the last ping; empty without one.
  const std::string& GetPong() const { return pong_; }
  bool SawPong() const { return sawPong_; }

 private:
  void OnMessageInPlace(std::span<const std::uint8_t> message) override;
  void OnMessage(Binary message) override;
  void OnPing(std::span<const std::uint8_t> payload) override;
  void OnPong() override { sawPong_ = true; }
  /// Adds the message whose frame payload is that range of `storage`.
  void DecodeFrame(const Binary& storage, std::size_t offset, std::size_t size);

  FrameDecoder& decoder_;
  std::vector<QueuedMessage>& messages_;
  std::string pong_;
  bool sawPong_ = false;
  std::size_t cost_ = 0;
  FrameError error_ = FrameError::kNone;

  std::span<const std::uint8_t> input_;
  /// A copy of the part `copied_` of the input, which the small messages in it share.
  Binary copy_;
  std::span<const std::uint8_t> copied_;
};

}  // namespace QZ
