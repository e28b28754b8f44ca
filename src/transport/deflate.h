#pragma once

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
  /// `windowBits` outside 8..15 means 15. Null when zlib refuses, as it does for 8.
  static std::unique_ptr<Deflater> InitDeflate(int windowBits, bool noContextTakeover);
  ~Deflater();

  /// Replaces `message` by the payload of a compressed frame that holds the header word and the message.
  /// Frames must leave in the order in which they were compressed, and none may be left out.
  [[nodiscard]] bool CompressMessage(uint64_t headerWord, Binary& message);

 private:
  explicit Deflater(bool noContextTakeover);
  bool Deflate(std::span<const uint8_t> input, int flush, MessageBuffer& output);

  const std::unique_ptr<z_stream_s> stream_;
  const bool noContextTakeover_;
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
