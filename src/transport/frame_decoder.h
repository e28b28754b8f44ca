#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/message_buffer.h"
#include "transport/stranger_budget.h"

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
  /// Breaks the framing of RFC 6455: an unknown opcode, a reserved bit that no extension uses, a control
  /// frame that is fragmented or longer than kMaxControlPayloadSize, a continuation without a start, a new
  /// message inside a fragmented one, a frame masked or not against the rule, a close frame whose status is
  /// not one to send.
  kRejectedHeader,
  kNotNegotiated,  ///< A compressed message on a connection that has not agreed to compression.
  kTooLarge,       ///< Past the bound, as announced, as joined or as inflated; out of memory or budget.
  kInflateFailed,  ///< Corrupt.
  kInvalidText,    ///< A text message, or the reason of a close frame, that is not UTF-8.
  kClosed,         ///< The peer sent a proper close frame; nothing that follows it counts.
};

/// The status of the close frame that answers the end of a stream for that reason.
CloseStatus closeStatusOf(FrameError error);

/// Which frames of a peer must be masked.
enum class Masking : uint8_t {
  kUnchecked,   ///< Any: a peer that speaks only to us, as an engine does, which never masks.
  kAsTheFirst,  ///< All as the first one: a client of RFC 6455 masks them all, an engine none.
  kRequired,    ///< All, as RFC 6455 asks of every client: a browser's.
  kForbidden,   ///< None.
};

/// Reassembles messages from a byte stream cut at any places. Does no I/O; not thread-safe.
/// After an error the stream cannot be resynchronised: send kCloseFrame and drop the connection.
class FrameDecoder {
 public:
  /// Messages past `maxMessageSize` are refused as soon as a frame header shows it, before their payload
  /// arrives; compressed ones also once inflated.
  explicit FrameDecoder(size_t maxMessageSize = kMaxMessageSize);
  ~FrameDecoder();

  /// Takes compressed messages on the terms that a handshake agreed; without them, they are refused. The
  /// inflater is made for the first compressed message, and kept until the next one only with context
  /// takeover.
  void SetInflation(const InflateTerms& terms) { inflation_ = terms; }
  void SetMasking(Masking masking) { masking_ = masking; }
  /// Has the unfinished message count in `budget`, which must outlive the decoder, among those of the peer's
  /// source `address`: when the budget gives up its share, the stream fails with kTooLarge.
  void ShareBudget(StrangerBudget& budget, const std::string& address);
  /// Null without a budget.
  StrangerBudget::Share* GetShare() const { return share_.get(); }
  /// Frees what an unfinished message holds, once the stream has ended.
  void Drop();
  /// The same, leaving the budget's count as it is: for the budget's own call.
  void DropUnfinished();
  /// No longer counts in a budget: for a connection that goes.
  void LeaveBudget() { share_.reset(); }

  /// Consumes all of `bytes` and passes what they complete to `sink`.
  [[nodiscard]] FrameError Feed(std::span<const uint8_t> bytes, FrameSink& sink);

  /// The place of the stream's next bytes when they are the rest of an uncompressed payload, else empty.
  /// A reader may fill its front instead of calling Feed, which saves a copy, and then calls CommitPayload.
  std::span<uint8_t> GetPayloadRoom();
  [[nodiscard]] FrameError CommitPayload(size_t count, FrameSink& sink);

  /// Whether a part of a frame or of a fragmented message has been received.
  bool IsMidMessage() const { return headerBytesKept_ > 0 || payloadMissing_ > 0 || inMessage_; }
  /// How many of the stream's next bytes surely belong to the frame being received, header or payload, or
  /// between two frames to the next one's header: at least one, and none past the end of the frame.
  size_t GetBytesWithinFrame() const;
  /// Whether the stream's next bytes are the payload of a compressed message: each of them may inflate to
  /// a thousand.
  bool IsInflating() const { return compressed_ && payloadMissing_ > 0 && !frame_.IsControl(); }
  /// Whether the peer may send compressed messages and the stream's next bytes are a frame's header: only
  /// its end tells whether the payload that follows is compressed.
  bool MayBeginInflating() const { return inflation_.has_value() && payloadMissing_ == 0; }
  /// What the message under way holds now, inflated when it is compressed.
  size_t GetUnfinishedBytes() const { return message_.GetSize() + inflated_.GetSize(); }

 private:
  std::span<const uint8_t> DeliverInPlace(std::span<const uint8_t> bytes, FrameSink& sink) const;
  bool IsFastPathOpen() const { return masking_ == Masking::kUnchecked || masking_ == Masking::kForbidden; }
  FrameError ConsumeHeader(std::span<const uint8_t>& bytes, FrameSink& sink);
  FrameError CheckFrame();
  bool CheckMasking();
  FrameError BeginFrame();
  FrameError ConsumePayload(std::span<const uint8_t>& bytes, FrameSink& sink);
  FrameError InflatePayload(std::span<const uint8_t> bytes, FrameSink& sink);
  FrameError GetInflateError() const;
  FrameError Advance(size_t count, FrameSink& sink);
  FrameError ReservePayload();
  FrameError EndFrame(FrameSink& sink);
  FrameError EndMessage(FrameSink& sink);
  FrameError ReadClose() const;
  /// False when the budget gives up the connection's share.
  [[nodiscard]] bool HoldUnfinished();
  void Unmask(std::span<uint8_t> bytes) const;
  size_t GetPayloadReceived() const { return frame_.payloadLength - payloadMissing_; }

  const size_t maxMessageSize_;
  /// Bounds the compressed bytes of one message, which go through in steps and hold no memory.
  const size_t maxCompressedSize_;
  Masking masking_ = Masking::kUnchecked;
  std::unique_ptr<StrangerBudget::Share> share_;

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
  bool text_ = false;
  size_t compressedReceived_ = 0;
  MessageBuffer message_;
  MessageBuffer inflated_;
  std::optional<InflateTerms> inflation_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace QZ
