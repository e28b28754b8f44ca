#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/message_buffer.h"

namespace QZ {

class Binary;

/// Receives what a FrameDecoder finds. A message is a frame's whole payload, header word included, and may be
/// empty. The calls must not re-enter the decoder.
class FrameSink {
 public:
  /// A message that lay whole and in the clear inside the bytes given to Feed. `message` is a part of those
  /// bytes: the decoder neither copied nor allocated.
  virtual void OnMessageInPlace(std::span<const uint8_t> message) = 0;
  /// Any other message (split across reads, fragmented, masked or compressed), in one buffer of its own.
  virtual void OnMessage(Binary message) = 0;
  /// To be answered with makePongFrame(payload).
  virtual void OnPing(std::span<const uint8_t> payload) = 0;
  virtual void OnPong() = 0;

 protected:
  ~FrameSink() = default;
};

enum class FrameError : uint8_t {
  kNone,
  kRejectedHeader,  ///< See parseFrameHeader; a close frame is one.
  kNotNegotiated,   ///< A compressed message on a connection that has not agreed to compression.
  kTooLarge,        ///< Past the bound, as announced, as joined or as inflated; or out of memory.
  kInflateFailed,   ///< Corrupt.
};

/// Reassembles messages from a byte stream cut at any places. Does no I/O; not thread-safe.
/// After an error the stream cannot be resynchronised: send kCloseFrame and drop the connection.
class FrameDecoder {
 public:
  /// Messages past `maxMessageSize` are refused as soon as a frame header shows it, before their payload
  /// arrives; compressed ones also once inflated, where kMaxInflatedMessageSize bounds them further.
  explicit FrameDecoder(size_t maxMessageSize = kMaxMessageSize);
  ~FrameDecoder();

  /// Installs the inflater that a handshake negotiated. Without one, compressed messages are refused.
  void SetInflater(std::unique_ptr<Inflater> inflater);

  /// Consumes all of `bytes` and passes what they complete to `sink`.
  [[nodiscard]] FrameError Feed(std::span<const uint8_t> bytes, FrameSink& sink);

  /// The place of the stream's next bytes when they are the rest of an uncompressed payload, else empty.
  /// A reader may fill its front instead of calling Feed, which saves a copy, and then calls CommitPayload.
  std::span<uint8_t> GetPayloadRoom();
  [[nodiscard]] FrameError CommitPayload(size_t count, FrameSink& sink);

  /// Whether a part of a frame or of a fragmented message has been received.
  bool IsMidMessage() const { return headerBytesKept_ > 0 || payloadMissing_ > 0 || inMessage_; }

 private:
  std::span<const uint8_t> DeliverInPlace(std::span<const uint8_t> bytes, FrameSink& sink) const;
  FrameError ConsumeHeader(std::span<const uint8_t>& bytes, FrameSink& sink);
  FrameError BeginFrame();
  FrameError ConsumePayload(std::span<const uint8_t>& bytes, FrameSink& sink);
  FrameError InflatePayload(std::span<const uint8_t> bytes, FrameSink& sink);
  FrameError GetInflateError() const;
  FrameError Advance(size_t count, FrameSink& sink);
  FrameError ReservePayload();
  FrameError EndFrame(FrameSink& sink);
  void Unmask(std::span<uint8_t> bytes) const;
  size_t GetPayloadReceived() const { return frame_.payloadLength - payloadMissing_; }

  const size_t maxMessageSize_;
  /// Bounds the compressed bytes of one message, which go through in steps and hold no memory.
  const size_t maxCompressedSize_;

  // The frame being received.
  std::array<uint8_t, kMaxFrameHeaderSize + kMaskKeySize> headerBytes_{};
  size_t headerBytesKept_ = 0;
  FrameHeader frame_;
  std::array<uint8_t, kMaskKeySize> maskKey_{};
  size_t payloadMissing_ = 0;
  std::array<uint8_t, kMaxControlPayloadSize> controlPayload_{};

  // The message being received, whose fragments may have control frames between them.
  bool inMessage_ = false;
  bool compressed_ = false;
  size_t compressedReceived_ = 0;
  MessageBuffer message_;
  MessageBuffer inflated_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace QZ
