// What a connection carries, below its messages.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/framing.h"
#include "targets.h"
#include "transport/http_head.h"
#include "transport/upgrade.h"

namespace QZ::Fuzz {
namespace {

constexpr size_t kMessageLimit = 1 << 18;
constexpr uint8_t kAgreedCompression = 0x80;
constexpr uint8_t kMaskingAsTheFirst = 0x40;
constexpr uint8_t kReadSizeBits = 0x3F;
constexpr int kWidestWindowBits = 15;

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Decoded {
  bool accepted = true;
  std::vector<QueuedMessage> messages;
};

/// Reads `stream` as a connection does that gets at most `readSize` bytes at a time.
Decoded decode(std::string_view stream, size_t readSize, std::optional<InflateTerms> inflation = std::nullopt,
               Masking masking = Masking::kUnchecked) {
  FrameDecoder decoder(kMessageLimit);
  if (inflation) decoder.SetInflation(*inflation);
  decoder.SetMasking(masking);
  Decoded decoded;
  while (decoded.accepted && !stream.empty()) {
    FrameCollector collector(decoder, decoded.messages);
    const std::span<uint8_t> room = decoder.GetPayloadRoom();
    const bool direct = !room.empty() && stream.size() % 2 == 0;
    const std::string_view read = stream.substr(0, direct ? std::min(readSize, room.size()) : readSize);
    if (direct) std::ranges::copy(read, room.begin());
    decoded.accepted = direct ? collector.CommitPayload(read.size()) : collector.Feed(bytesOf(read));
    stream.remove_prefix(read.size());
  }
  return decoded;
}

std::string encode(QueuedMessage message, Deflater* deflater) {
  FrameHead head;
  require(encodeFrame(message, deflater, head), "a message can be encoded");
  return std::string(head.bytes.begin(), head.bytes.begin() + head.size) + message.payload.ToString();
}

bool areSame(const std::vector<QueuedMessage>& first, const std::vector<QueuedMessage>& second) {
  return std::ranges::equal(first, second, [](const QueuedMessage& a, const QueuedMessage& b) {
    return a.header == b.header && a.payload == b.payload && a.trace == b.trace;
  });
}

}  // namespace

/// The low bits of the first byte give the size of the reads, its high bit has the connection agree to
/// compression, and the next one holds the peer to the masking of its first frame, as a WebSocket listener
/// does with a peer that is not a browser; the rest is the stream.
void fuzzFrames(std::string_view input) {
  if (input.empty()) return;
  const uint8_t first = bytesOf(input)[0];
  const auto inflater = [&]() -> std::optional<InflateTerms> {
    if ((first & kAgreedCompression) == 0) return std::nullopt;
    return InflateTerms{.windowBits = kWidestWindowBits};
  };
  const Masking masking = (first & kMaskingAsTheFirst) != 0 ? Masking::kAsTheFirst : Masking::kUnchecked;
  const Decoded whole = decode(input.substr(1), input.size(), inflater(), masking);
  const Decoded cut = decode(input.substr(1), 1 + (first & kReadSizeBits), inflater(), masking);
  require(whole.accepted == cut.accepted && areSame(whole.messages, cut.messages),
          "it makes no difference where a stream is cut");
  require(std::ranges::all_of(
              whole.messages,
              [](const QueuedMessage& message) { return message.payload.GetSize() <= kMessageLimit; }),
          "no message passes the bound, inflated or not");
}

void fuzzUpgrade(std::string_view input) {
  getHttpStatus(input);
  isUpgradeAccepted(input);
  std::optional<Upgrade> upgrade = answerUpgradeRequest(input);
  if (!upgrade) return;
  require(
      isUpgradeAccepted(upgrade->answer) && upgrade->answer.find("\r\n\r\n") + 4 == upgrade->answer.size(),
      "the answer is one head that accepts");
  require(!upgrade->deflater == !upgrade->inflation, "compression goes both ways or neither");

  const QueuedMessage message{HeaderWord::Make(true), Binary::Copy(input)};
  const std::string frame = encode(message, upgrade->deflater.get());
  // A peer's inflater with the widest window undoes whatever window the sender agreed to.
  require(
      areSame(decode(frame, frame.size(), InflateTerms{.windowBits = kWidestWindowBits}).messages, {message}),
      "the agreed compression can be undone");
}

/// The payload of one frame: a header word, a trace prefix if that announces one, and a message.
void fuzzHeaderWord(std::string_view input) {
  uint8_t header[kMaxFrameHeaderSize];
  const size_t headerSize = writeWebSocketHeader(header, input.size(), false);
  const std::string frame = std::string(header, header + headerSize).append(input);
  const Decoded received = decode(frame, frame.size());
  if (received.messages.empty()) return;

  const std::string passedOn = encode(received.messages.front(), nullptr);
  require(areSame(decode(passedOn, passedOn.size()).messages, received.messages),
          "a message that is passed on stays the same");
}

}  // namespace QZ::Fuzz
