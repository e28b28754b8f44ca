/*
 * Builds WebSocket frames byte by byte and feeds them to a decoder, whose messages, pings and
 * pongs a recording sink collects for comparison. The helpers build on each other: one makes the
 * header, the next gives it a chosen first byte and a payload, and a third masks the result.
 * Compressed payloads come from a deflater. Some tests decode a whole stream with a new decoder;
 * those about cuts, buffers and memory drive one themselves, since its state between calls is what
 * they test.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "transport/header_word.h"
#include "transport/test_peers.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

// The low four bits are the opcode, 2 for binary and 0 for a continuation, and 0x80 marks a
// message's last frame. 0x40 marks compression on the first frame only, so kNext and kLast serve
// plain and compressed messages alike.
constexpr uint8_t kMore = 0x02, kMoreCompressed = 0x42, kNext = 0x00, kLast = 0x80;
constexpr uint8_t kWhole = 0x82, kWholeCompressed = 0xC2, kPing = 0x89, kPong = 0x8A;

std::string header(uint64_t length, bool compressed = false) {
  uint8_t bytes[kMaxFrameHeaderSize];
  return {bytes, bytes + writeWebSocketHeader(bytes, length, compressed)};
}

// Keeps only the length part of the header, whose own first byte is that of a whole message. For
// kPing and five bytes of payload, 82 05 becomes 89 05.
std::string frame(uint8_t firstByte, const std::string& payload) {
  return static_cast<char>(firstByte) + header(payload.size()).substr(1) + payload;
}

// The key goes between length and payload. With five bytes of payload the header is 2 bytes long,
// so the key takes bytes 2 to 5 and the masked payload starts at 6.
std::string maskedFrame(uint8_t firstByte, std::string payload) {
  const std::string key = fromHex("37 FA 21 3D");
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % key.size()];
  std::string bytes = frame(firstByte, payload);
  bytes[1] |= static_cast<char>(0x80);
  return bytes.insert(webSocketHeaderSize(payload.size()), key);
}

/// Inflates to a zero byte and the text.
std::string compress(Deflater& deflater, const std::string& text) {
  // Two pieces, so that the deflater also has to carry on across a boundary inside one message.
  Binary message({Binary::Copy(text.substr(0, text.size() / 2)), Binary::Copy(text.substr(text.size() / 2))});
  EXPECT_TRUE(deflater.CompressMessage(HeaderWord::Make(false), message));
  return message.ToString();
}

std::string compress(const std::string& text) { return compress(*Deflater::InitDeflate(15, false), text); }

/// As a connection reads it that agreed to compression on those terms, unless `negotiated` is false.
FrameError decode(const std::string& stream, RecordingSink& sink, size_t limit = kMaxMessageSize,
                  bool negotiated = true, InflateTerms terms = {.windowBits = 15}) {
  // The decoder lives for one call: a stream whose later messages need the window of earlier ones
  // must be passed whole.
  FrameDecoder decoder(limit);
  if (negotiated) decoder.SetInflation(terms);
  return decoder.Feed(bytesOf(stream), sink);
}

size_t residentBytes() {
  size_t total = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> total >> resident;
  return resident * getpagesize();
}

// The lengths sit on both sides of each switch: 125 is the last that fits the second byte, 7E
// announces two more bytes and 7F eight.
TEST(FrameHeader, UsesTheShortestLength) {
  EXPECT_EQ(header(125), fromHex("82 7D"));
  EXPECT_EQ(header(126), fromHex("82 7E 00 7E"));
  EXPECT_EQ(header(300, true), fromHex("C2 7E 01 2C"));
  EXPECT_EQ(header(65535), fromHex("82 7E FF FF"));
  EXPECT_EQ(header(65536), fromHex("82 7F 00 00 00 00 00 01 00 00"));
}

TEST(FrameDecoder, FindsTheSameThingsWhereverTheStreamIsCut) {
  const std::string large = noise(70'000);
  const std::string packed = compress(large);
  // Pings and a pong stand between fragments and must neither end nor alter the message around
  // them. The packed text is cut at 11 and 30'011, so it has to be at least that long, or substr
  // throws.
  const std::string stream = frame(kWhole, "plain") + frame(kWhole, "") +
                             maskedFrame(0x81, "masked, odd size.") + frame(kWhole, large) +
                             maskedFrame(kMore, "frag") + maskedFrame(kPing, "are you there") +
                             frame(kNext, "") + frame(kPong, "x") + frame(kLast, "ments") +
                             maskedFrame(kMoreCompressed, packed.substr(0, 11)) + frame(kPing, "") +
                             maskedFrame(kNext, packed.substr(11, 30'000)) +
                             frame(kLast, packed.substr(30'011)) + frame(kWhole, "after");

  for (const size_t step : {size_t{1}, size_t{3}, size_t{13}, size_t{4099}, stream.size()}) {
    SCOPED_TRACE(step);
    FrameDecoder decoder;
    decoder.SetInflation({.windowBits = 15});
    RecordingSink sink;
    for (size_t at = 0; at < stream.size(); at += step) {
      ASSERT_EQ(decoder.Feed(bytesOf(std::string_view(stream).substr(at, step)), sink), FrameError::kNone);
    }
    const std::deque<std::string> expected{"plain",      "",     "masked, odd size.", large, "fragments",
                                           '\0' + large, "after"};
    EXPECT_TRUE(sink.messages == expected);
    EXPECT_THAT(sink.pings, ElementsAre("are you there", ""));
    EXPECT_EQ(sink.pongs, 1);
    EXPECT_FALSE(decoder.IsMidMessage());
    // The four are "plain", the empty frame, the large one and "after"; masked, fragmented and
    // compressed ones do not count. Smaller steps are exempt, as they cut frames apart.
    EXPECT_TRUE(step < stream.size() || sink.inPlace == 4) << "whole plain frames are not copied";
  }
}

TEST(FrameDecoder, APayloadIsReadStraightIntoItsBufferAsItGrows) {
  const std::string payload = noise(20'000'000);
  FrameDecoder decoder;
  RecordingSink sink;
  ASSERT_EQ(decoder.Feed(bytesOf(header(payload.size())), sink), FrameError::kNone);
  // The room may be smaller than what is left, so the loop asks again after each commit.
  // Committing its full size is right because copy fills it completely, the room never being
  // larger than the rest.
  for (size_t done = 0; done < payload.size();) {
    const std::span<uint8_t> room = decoder.GetPayloadRoom();
    ASSERT_FALSE(room.empty());
    ASSERT_LE(room.size(), payload.size() - done);
    done += payload.copy(reinterpret_cast<char*>(room.data()), room.size(), done);
    ASSERT_EQ(decoder.CommitPayload(room.size(), sink), FrameError::kNone);
  }
  EXPECT_TRUE(sink.messages == std::deque{payload});
}

TEST(FrameDecoder, AMessageThatIsStillHeldKeepsItsBytesWhileLaterOnesOfItsSizeArrive) {
  // Keeps the Binary itself, since a copy of the text would not show whether its memory had been
  // reused.
  struct HoldingSink final : RecordingSink {
    void OnMessage(Binary message) override { held.push_back(std::move(message)); }
    std::vector<Binary> held;
  };
  const size_t size = 300'000;
  FrameDecoder decoder;
  HoldingSink sink;
  for (char fill = 'a'; fill < 'f'; ++fill) {
    const std::string stream = header(size) + std::string(size, fill);
    // Cut after the header, so that the payload goes through a buffer of its own.
    ASSERT_EQ(decoder.Feed(bytesOf(stream.substr(0, 10)), sink), FrameError::kNone);
    ASSERT_EQ(decoder.Feed(bytesOf(stream.substr(10)), sink), FrameError::kNone);
    // Dropping one lets its memory serve again.
    if (fill == 'c') sink.held.erase(sink.held.begin());
  }
  ASSERT_EQ(sink.held.size(), 4u);
  for (size_t i = 0; i < sink.held.size(); ++i) {
    // The message of 'a' was dropped, so index 0 holds 'b' and index 3 holds 'e'.
    EXPECT_TRUE(sink.held[i] == Binary::Copy(std::string(size, static_cast<char>('b' + i)))) << i;
  }
}

TEST(FrameDecoder, AnAnnouncedLengthCommitsNoMemory) {
  const size_t before = residentBytes();
  FrameDecoder decoder;
  RecordingSink sink;
  EXPECT_EQ(decoder.Feed(bytesOf(header(kMaxMessageSize) + "a start"), sink), FrameError::kNone);
  // Resident memory counts pages that were touched, so address space that is only reserved passes;
  // the allowance is 12 MiB.
  EXPECT_LT(residentBytes(), before + (12 << 20));
}

TEST(FrameDecoder, BadFramesEndTheStreamAndDeliverNothing) {
  // The payload 07 sets the final-block bit and the reserved block type 3, which is invalid in
  // deflate. Where it follows a good first fragment, 00 00 FF FF completes that fragment's data,
  // so the failure belongs to the last frame. 7E 00 7E announces 126 bytes, one more than a
  // control frame may carry.
  const std::pair<std::string, FrameError> cases[] = {
      {fromHex("88 00"), FrameError::kClosed},
      {fromHex("83 00"), FrameError::kRejectedHeader},
      {fromHex("8B 00"), FrameError::kRejectedHeader},
      {fromHex("89 7E 00 7E"), FrameError::kRejectedHeader},
      {fromHex("8A 7E 00 7E"), FrameError::kRejectedHeader},
      {header(kMaxMessageSize + 1), FrameError::kTooLarge},
      {header(UINT64_MAX, true), FrameError::kTooLarge},
      {fromHex("C2 01 07"), FrameError::kInflateFailed},
      {frame(kMoreCompressed, compress("good so far") + fromHex("00 00 FF FF")) + fromHex("80 01 07"),
       FrameError::kInflateFailed},
      // Fragments of one message follow one another; else a message would take another's bytes.
      {fromHex("01 01 61 81 01 62"), FrameError::kRejectedHeader},
      {fromHex("01 01 61 C2 01 07"), FrameError::kRejectedHeader},
      {fromHex("80 01 61"), FrameError::kRejectedHeader},
      {fromHex("00 01 61"), FrameError::kRejectedHeader},
  };
  for (const auto& [stream, error] : cases) {
    RecordingSink sink;
    EXPECT_EQ(decode(frame(kWhole, "before") + stream, sink), error) << testing::PrintToString(stream);
    EXPECT_THAT(sink.messages, ElementsAre("before"));
  }
}

TEST(FrameDecoder, TheBoundHoldsForAFrameForFragmentsAndForInflatedBytes) {
  constexpr size_t kLimit = 10'000;
  for (const size_t size : {kLimit, kLimit + 1}) {
    // One byte short, because each variant adds one: the b, the last fragment, or the zero byte
    // that comes before compressed text.
    const std::string text(size - 1, 'a');
    for (const std::string& stream : {frame(kWhole, text + "b"), frame(kMore, text) + frame(kLast, "b"),
                                      frame(kWholeCompressed, compress(text))}) {
      RecordingSink sink;
      EXPECT_EQ(decode(stream, sink, kLimit) == FrameError::kNone, size == kLimit);
      EXPECT_EQ(sink.messages.size(), size == kLimit ? 1u : 0u);
    }
  }
}

TEST(FrameDecoder, AMessageCostsItsConnectionAsSoonAsItPassesTheBound) {
  constexpr size_t kLimit = 10'000;
  /// 9.75 MiB, which a compressed message may inflate to like any other message.
  constexpr size_t kPagesLargest = size_t{39} << 18;
  // The header word makes one byte of each inflated message.
  const auto zeros = [](size_t inflated) { return compress(std::string(inflated - 1, '\0')); };
  const auto inThree = [](const std::string& packed) {
    const size_t third = packed.size() / 3;
    return frame(kMoreCompressed, packed.substr(0, third)) + frame(kNext, packed.substr(third, third)) +
           frame(kLast, packed.substr(2 * third));
  };
  struct Case {
    const char* what;
    std::string stream;
    size_t limit = kLimit;
    FrameError error = FrameError::kNone;
    bool negotiated = true;
  };
  // Noise hardly shrinks, so its frame can exceed the limit while the inflated size, which is what
  // counts, does not. Where the next header passes the limit, 5'000 bytes are held and 10'000
  // announced without any payload, so the header alone must cause the error.
  const Case cases[] = {
      {"just under", frame(kWholeCompressed, zeros(kLimit - 1))},
      {"at", frame(kWholeCompressed, zeros(kLimit))},
      {"at, and larger when compressed", frame(kWholeCompressed, compress(noise(kLimit - 1)))},
      {"just over", frame(kWholeCompressed, zeros(kLimit + 1)), kLimit, FrameError::kTooLarge},
      {"over, in fragments", inThree(zeros(kLimit + 1)), kLimit, FrameError::kTooLarge},
      {"fragments whose next header passes it",
       frame(kMore, std::string(kLimit / 2, 'a')) + static_cast<char>(kLast) + header(kLimit).substr(1),
       kLimit, FrameError::kTooLarge},
      {"as large as a page's largest", frame(kWholeCompressed, zeros(kPagesLargest)), kPagesLargest},
      {"over that bound", frame(kWholeCompressed, zeros(kPagesLargest + 1)), kPagesLargest,
       FrameError::kTooLarge},
      {"compressed, not negotiated", frame(kWholeCompressed, compress("a")), kLimit,
       FrameError::kNotNegotiated, false},
      {"compressed fragments, not negotiated", inThree(compress("abc")), kLimit, FrameError::kNotNegotiated,
       false},
  };
  for (const Case& test : cases) {
    RecordingSink sink;
    EXPECT_EQ(decode(frame(kWhole, "before") + test.stream, sink, test.limit, test.negotiated), test.error)
        << test.what;
    EXPECT_EQ(sink.messages.size(), test.error == FrameError::kNone ? 2u : 1u) << test.what;
  }
}

TEST(FrameDecoder, AnEndOfTheDeflateStreamDoesNotSpoilTheNextMessage) {
  // It ends in the tail, at the last byte, before a padding block, and never began.
  for (const char* hex : {"C2 01 03", "C2 02 03 00", "C2 03 03 00 00", "C2 00"}) {
    RecordingSink sink;
    // One decoder reads both frames, and "next" comes from a new deflater, so a failure there can
    // only stem from state that the first frame left behind.
    EXPECT_EQ(decode(fromHex(hex) + frame(kWholeCompressed, compress("next")), sink), FrameError::kNone)
        << hex;
    EXPECT_THAT(sink.messages, ElementsAre("", '\0' + std::string("next"))) << hex;
  }
}

TEST(Deflater, KeepsItsDictionaryUnlessToldOtherwise) {
  // Noise hardly compresses by itself, so a second result under a quarter of the first must come
  // from references to the first message.
  const std::string text = noise(300);
  const auto remembering = Deflater::InitDeflate(7, false);
  const std::string first = compress(*remembering, text);
  const std::string second = compress(*remembering, text);
  EXPECT_LT(second.size(), first.size() / 4);

  const auto forgetting = Deflater::InitDeflate(16, true);
  // The result is dropped; this only gives the deflater a message to forget.
  compress(*forgetting, text);
  RecordingSink sink;
  EXPECT_EQ(decode(frame(kWholeCompressed, first) + frame(kWholeCompressed, second), sink),
            FrameError::kNone);
  EXPECT_EQ(decode(frame(kWholeCompressed, compress(*forgetting, text)), sink), FrameError::kNone);
  EXPECT_EQ(sink.messages, std::deque(3, '\0' + text));
}

/// Without context takeover the inflater goes with each message: what refers to an earlier one cannot be
/// inflated. Sent without it, messages need no state of the connection's, whatever the thread and window.
TEST(FrameDecoder, KeepsTheWindowBetweenMessagesOnlyWithContextTakeover) {
  const std::string text = noise(300);
  const auto remembering = Deflater::InitDeflate(12, false);
  const std::string first = frame(kWholeCompressed, compress(*remembering, text));
  const std::string both = first + frame(kWholeCompressed, compress(*remembering, text));
  for (const bool takeover : {true, false}) {
    RecordingSink sink;
    // Without takeover the first message still passes, as it refers to nothing before it, and the
    // second fails.
    EXPECT_EQ(decode(both, sink, kMaxMessageSize, true, {.windowBits = 12, .noContextTakeover = !takeover}),
              takeover ? FrameError::kNone : FrameError::kInflateFailed);
    EXPECT_EQ(sink.messages.size(), takeover ? 2U : 1U);
  }

  // Sized before the threads start, so that each appends to an element of its own and needs no
  // lock.
  std::vector<std::string> sent(8);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < sent.size(); ++i) {
    threads.emplace_back([&, i] {
      // Windows in turns, as connections that asked for different ones.
      const auto forgetting = Deflater::InitDeflate(i % 2 == 0 ? 9 : 15, true);
      for (int round = 0; round < 3; ++round) sent[i] += frame(kWholeCompressed, compress(*forgetting, text));
    });
  }
  // Destroying a jthread joins it, so the strings are complete before they are read.
  threads.clear();
  for (size_t i = 0; i < sent.size(); ++i) {
    RecordingSink sink;
    EXPECT_EQ(decode(sent[i], sink, kMaxMessageSize, true,
                     {.windowBits = i % 2 == 0 ? 9 : 15, .noContextTakeover = true}),
              FrameError::kNone);
    EXPECT_EQ(sink.messages, std::deque(3, '\0' + text));
  }
}

}  // namespace
}  // namespace QZ::Testing
