#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct z_stream_s;

// The two directions of permessage-deflate (RFC 7692). Each belongs to one connection; neither does I/O.
// After a failure the stream cannot be resynchronised: drop the connection.

namespace QZ {

class Binary;
class MessageBuffer;

class Deflater {
 public:
  /// `windowBits` outside 8..15 means 15. Null when zlib refuses, as it does for 8. Without context takeover
  /// the deflater keeps nothing between messages: each is compressed with the calling thread's state, which
  /// is reset after it.
  static std::unique_ptr<Deflater> InitDeflate(int windowBits, bool noContextTakeover);
  ~Deflater();

  /// Replaces `message` by the payload of a compressed frame that holds the header word and the message.
  /// With context takeover, frames must leave in the order in which they were compressed, and none may be
  /// left out.
  [[nodiscard]] bool CompressMessage(uint64_t headerWord, Binary& message);

 private:
  Deflater(int rawBits, std::unique_ptr<z_stream_s> stream);

  /// Negative, as zlib takes it for a raw stream.
  const int rawWindowBits_;
  /// Null without context takeover.
  const std::unique_ptr<z_stream_s> stream_;
};

/// How a peer compresses what it sends, as a handshake agreed.
struct InflateTerms {
  /// Outside 8..15 means 15.
  int windowBits = 0;
  /// Each message stands alone: nothing of the inflater need stay between two.
  bool noContextTakeover = false;

  /// What an inflater for these terms holds, and keeps between messages with context takeover.
  size_t GetStateBytes() const;
};

class Inflater {
 public:
  /// `windowBits` outside 8..15 means 15. Null when zlib refuses.
  static std::unique_ptr<Inflater> InitInflate(int windowBits);
  ~Inflater();

  /// Appends what the next bytes of a compressed message stand for.
  [[nodiscard]] bool Inflate(std::span<const uint8_t> input, MessageBuffer& output);
  /// Ends the message, once all its bytes went through Inflate.
  [[nodiscard]] bool Finish(MessageBuffer& output);

 private:
  Inflater();
  bool InflateUntilStreamEnd(std::span<const uint8_t>& input, MessageBuffer& output);

  const std::unique_ptr<z_stream_s> stream_;
  bool blockOpen_ = false;  // Bytes were fed since the last end of a message or of the stream.
};

}  // namespace QZ
