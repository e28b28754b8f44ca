/*
 * Converts between queued messages and WebSocket frames. On the way out, encodeFrame rewrites a
 * message's payload in steps, trace prefix first and compression second, and puts the frame header
 * and header word into a separate head. On the way in, a FrameCollector is the sink of its
 * decoder: during Feed or CommitPayload it is called back with messages, which DecodeFrame parses
 * and appends to the caller's vector while adding up their cost.
 */
#include "engine/framing.h"

#include <algorithm>
#include <utility>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>

namespace QZ {
namespace {

constexpr std::uint8_t kNoTraceContext = 0;
constexpr std::uint8_t kTraceContextFollows = 1;

/// Small messages share one allocation of up to this size, which is also what keeping one of them may pin.
constexpr std::size_t kSharedCopySize = 4096;

Binary withTracePrefix(const TraceContext& trace, Binary payload) {
  BinaryWriter prefix;
  prefix.WriteUint8(kTraceContextFollows);
  trace.Serialize(prefix);
  return Binary(std::vector{prefix.CreateBinary(), std::move(payload)});
}

/// Moves the trace prefix from the payload into the message. False when it is malformed.
bool stripTracePrefix(QueuedMessage& message) {
  // Held here so that the bytes under the reader stay alive while message.payload is replaced.
  const Binary prefixed = std::move(message.payload);
  BinaryReader reader(prefixed);
  std::uint8_t flag = kNoTraceContext;
  if (failed(reader.ReadUint8(flag)) || flag > kTraceContextFollows) return false;
  if (flag == kTraceContextFollows) message.trace = TraceContext::UnSerialize(reader);
  message.header = HeaderWord::ClearTrace(message.header);
  message.payload = prefixed.Extract(reader.Tell(), prefixed.GetSize());
  return true;
}

}  // namespace

bool encodeFrame(QueuedMessage& message, Deflater* deflater, FrameHead& head) {
  std::uint64_t header = message.header;
  std::size_t wordSize = HeaderWord::EncodedSize(header);
  head.size = 0;
  if (wordSize == 0) {
    message.payload = {};
    return true;
  }

  if (message.trace.IsPresent()) {
    header = HeaderWord::SetTrace(header);
    message.payload = withTracePrefix(message.trace, std::move(message.payload));
    message.transformedSize = message.payload.GetSize();
  }
  if (deflater != nullptr) {
    if (!deflater->CompressMessage(header, message.payload)) return false;
    message.transformedSize = message.payload.GetSize();
    // The deflater was given the header and has made the word part of the compressed payload, so
    // it must not count again in the frame length or the head. Write still puts it into the array,
    // but past head.size.
    wordSize = 0;
  }
  head.size =
      writeWebSocketHeader(head.bytes.data(), wordSize + message.payload.GetSize(), deflater != nullptr);
  HeaderWord::Write(header, head.bytes.data() + head.size);
  head.size += wordSize;
  return true;
}

bool FrameCollector::Feed(std::span<const std::uint8_t> bytes) {
  input_ = bytes;
  // The old range points into the previous input. An empty one at the start of the new bytes makes
  // the first small message take a fresh copy.
  copied_ = bytes.first(0);
  error_ = decoder_.Feed(bytes, *this);
  return error_ == FrameError::kNone;
}

bool FrameCollector::CommitPayload(std::size_t count) {
  error_ = decoder_.CommitPayload(count, *this);
  return error_ == FrameError::kNone;
}

void FrameCollector::OnMessageInPlace(std::span<const std::uint8_t> message) {
  if (message.empty()) return;
  if (message.data() + message.size() > copied_.data() + copied_.size()) {
    const std::span rest = input_.subspan(static_cast<std::size_t>(message.data() - input_.data()));
    // Copies up to 4096 bytes from the message on, but at least the whole message. In 10000 bytes
    // of input, a message of 100 bytes at the start copies 4096, and later ones that end within
    // those share the copy; one of 5000 bytes copies just itself.
    copied_ = rest.first(std::max(message.size(), std::min(rest.size(), kSharedCopySize)));
    copy_ = Binary::Copy(copied_.data(), copied_.size());
  }
  DecodeFrame(copy_, static_cast<std::size_t>(message.data() - copied_.data()), message.size());
}

void FrameCollector::OnMessage(Binary message) { DecodeFrame(message, 0, message.GetSize()); }

void FrameCollector::DecodeFrame(const Binary& storage, std::size_t offset, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(storage.GetData());
  const std::uint64_t header = HeaderWord::Parse(bytes + offset, size);
  if (header == HeaderWord::Invalid()) return;

  const std::size_t wordSize = HeaderWord::EncodedSize(header);
  QueuedMessage& message =
      messages_.emplace_back(QueuedMessage{header, storage.Extract(offset + wordSize, size - wordSize)});
  if (HeaderWord::HasTrace(header) && !stripTracePrefix(message)) return messages_.pop_back();
  message.payload.SetText(!HeaderWord::IsBinary(header));
  // The size of the whole frame payload, header word and trace prefix included, whereas the cost
  // below counts the message's final payload.
  message.payload.SetReceptionSize(size);
  cost_ += message.payload.GetSize() + kQueuedMessageOverhead;
}

void FrameCollector::OnPing(std::span<const std::uint8_t> payload) { pong_ = makePongFrame(payload); }

}  // namespace QZ
