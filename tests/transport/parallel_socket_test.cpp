/*
 * Tests both ends of a transfer that cuts a buffer into pieces and sends them over several
 * connections. For the listener, raw sockets send hand-made piece headers, and callbacks for
 * allocation, completion and abandonment record what it made of them. For the sender, a test
 * server withholds or omits the acknowledgement, or a listener refuses the buffer. Since callbacks
 * can run while a test does, the tests wait for a condition or stop the listener before they look
 * at the records.
 */
#include <gmock/gmock.h>

#include <future>
#include <map>

#include <qz/transport/parallel_socket.h>
#include <qz/transport/parallel_socket_listener.h>

#include "transport/piece_header.h"
#include "transport/stranger_bounds.h"
#include "transport/test_peers.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::Pair;

constexpr int kPatienceMs = std::chrono::milliseconds(kPatience).count();
// Eight zero bytes answer a piece that was taken.
const std::string kAcknowledged(8, '\0');

std::string encode(const PieceHeader& header) {
  const std::vector<uint8_t> bytes = header.Encode();
  return {bytes.begin(), bytes.end()};
}

// Reads one byte at a time, so that nothing of the payload is consumed with the header. The span
// is made anew on each pass, since appending may move the string. A connection that ends early
// yields a header of defaults.
PieceHeader receiveHeader(Socket& socket) {
  for (std::string bytes, next; !(next = receive(socket, 1)).empty();) {
    std::span<const uint8_t> rest = bytesOf(bytes += next);
    if (const auto header = PieceHeader::Take(rest)) return *header;
  }
  return {};
}

/// Read its members only after listener_.Stop(), except through the accessors that lock.
class ParallelListener : public testing::Test {
 protected:
  std::unique_ptr<Socket> SendRaw(const PieceHeader& header, const std::string& bytes) {
    auto socket = connectSocket("127.0.0.1", port_, false);
    sendText(*socket, encode(header) + bytes);
    return socket;
  }

  std::vector<uint64_t> Abandoned() {
    const std::lock_guard lock(mutex_);
    return abandoned_;
  }
  bool HasCompleted(uint64_t id) {
    const std::lock_guard lock(mutex_);
    return std::ranges::count(completed_, id) != 0;
  }

  // Declared before listener_, and so destroyed after it, because its callbacks use these members.
  std::mutex mutex_;
  std::map<uint64_t, std::string> buffers_;
  std::vector<uint64_t> completed_;
  std::vector<uint64_t> abandoned_;
  std::atomic<int> allocations_ = 0;
  ParallelSocketListener listener_{[this](uint64_t id, uint64_t size) {
                                     const std::lock_guard lock(mutex_);
                                     // The pointer leads into a string held by the map, whose
                                     // nodes stay in place when other ids are added. Allocating
                                     // the same id again would replace the string, so an earlier
                                     // pointer for it must no longer be in use.
                                     char* data = (buffers_[id] = std::string(size, '.')).data();
                                     ++allocations_;
                                     return data;
                                   },
                                   [this](uint64_t id) {
                                     const std::lock_guard lock(mutex_);
                                     completed_.push_back(id);
                                   },
                                   [this](uint64_t id) {
                                     const std::lock_guard lock(mutex_);
                                     abandoned_.push_back(id);
                                   }};
  const int port_ = listener_.Listen("0");
};

TEST(PieceHeader, NumbersTakeOneThreeOrNineBytes) {
  // FD is the largest value in a byte of its own; FE announces two bytes and FF eight, so 254 is
  // already written as FE 00 FE.
  EXPECT_EQ(encode({253, 254, 65535, 65536}), fromHex("FD  FE 00 FE  FE FF FF  FF 00 00 00 00 00 01 00 00"));
}

TEST_F(ParallelListener, BuffersArriveIntactAndCompleteOnce) {
  const std::map<uint64_t, std::string> sent{{1, noise(10'000'000)}, {300, "tiny"}, {UINT64_MAX, ""}};
  ParallelSocket socket;
  EXPECT_FALSE(socket.SendBuffer(1, "early", 5));
  ASSERT_TRUE(socket.Connect("localhost", port_, 4, 0));
  for (const auto& [id, bytes] : sent) ASSERT_TRUE(socket.SendBuffer(id, bytes.data(), bytes.size()));
  ASSERT_TRUE(socket.Wait(kPatienceMs));

  listener_.Stop();
  EXPECT_TRUE(buffers_ == sent);
  EXPECT_THAT(completed_, testing::UnorderedElementsAre(1, 300, UINT64_MAX));
}

TEST_F(ParallelListener, APieceThatDoesNotFitClosesItsConnectionAndWritesNothing) {
  const auto honest = SendRaw({.totalSize = 10, .id = 1, .length = 6, .offset = 0}, "first ");
  ASSERT_EQ(receive(*honest, 8), kAcknowledged);

  // The first ends at 7 + 4 = 11, past 10. The second's end wraps round to 2 in 64 bits, so a
  // plain sum would seem to fit. The fourth contradicts the size given for buffer 1, and the fifth
  // overlaps its bytes 0 to 5, which have arrived.
  const PieceHeader misfits[] = {
      {.totalSize = 10, .id = 1, .length = 4, .offset = 7},
      {.totalSize = 10, .id = 2, .length = 4, .offset = UINT64_MAX - 1},
      {.totalSize = 10, .id = 2, .length = 11, .offset = 0},
      {.totalSize = 20, .id = 1, .length = 4, .offset = 6},
      {.totalSize = 10, .id = 1, .length = 5, .offset = 0},
      {.totalSize = UINT64_MAX, .id = 2, .length = 1, .offset = 0},  // Beyond the bounds: never allocated.
  };
  for (const PieceHeader& misfit : misfits) {
    EXPECT_TRUE(isClosedByPeer(*SendRaw(misfit, std::string(misfit.length, 'X')))) << &misfit - misfits;
  }

  ASSERT_TRUE(sendText(*honest, encode({.totalSize = 10, .id = 1, .length = 4, .offset = 6}) + "half"));
  EXPECT_EQ(receive(*honest, 8), kAcknowledged);
  listener_.Stop();
  // There is no entry for 2: those pieces were turned away before anything was allocated.
  EXPECT_THAT(buffers_, ElementsAre(Pair(1, "first half")));
  EXPECT_THAT(completed_, ElementsAre(1));
}

TEST_F(ParallelListener, AStalledPieceCanBeSentAgainAndThenWritesNoMore) {
  const PieceHeader header{.totalSize = 4, .id = 1, .length = 4, .offset = 0};
  const auto stalled = SendRaw(header, "");
  // The stalled piece has to be known first, or the complete one would not be a repetition.
  ASSERT_TRUE(waitUntil([this] { return allocations_ == 1; }));
  ASSERT_EQ(receive(*SendRaw(header, "good"), 8), kAcknowledged);

  // These bytes belong to a range already written and a buffer already completed, so they must not
  // reach its memory.
  sendText(*stalled, "late");
  EXPECT_TRUE(isClosedByPeer(*stalled));
  listener_.Stop();
  EXPECT_THAT(buffers_, ElementsAre(Pair(1, "good")));
  EXPECT_THAT(completed_, ElementsAre(1));
}

TEST_F(ParallelListener, ABufferIsGivenUpOnceNoConnectionThatCarriedItIsLeft) {
  const auto first = SendRaw({.totalSize = 8, .id = 1, .length = 2, .offset = 0}, "ab");
  const auto second = SendRaw({.totalSize = 8, .id = 1, .length = 2, .offset = 2}, "cd");
  ASSERT_EQ(receive(*first, 8), kAcknowledged);
  ASSERT_EQ(receive(*second, 8), kAcknowledged);
  // The second also leaves a piece of its own half sent, so that its end shows.
  sendText(*second, encode({.totalSize = 4, .id = 2, .length = 4, .offset = 0}) + "e");
  ASSERT_TRUE(waitUntil([this] { return allocations_ == 2; }));
  second->Close();
  ASSERT_TRUE(waitUntil([this] { return !Abandoned().empty(); }));
  // Buffer 1 is absent although the closed connection carried part of it.
  EXPECT_THAT(Abandoned(), ElementsAre(2));

  // The first still carries buffer 1, which a newcomer may finish.
  ASSERT_EQ(receive(*SendRaw({.totalSize = 8, .id = 1, .length = 4, .offset = 4}, "fghi"), 8), kAcknowledged);
  EXPECT_TRUE(HasCompleted(1));
  // Buffer 1 is complete by now, so when the listener stops it gives up only the half-sent buffer
  // 3.
  sendText(*first, encode({.totalSize = 4, .id = 3, .length = 4, .offset = 0}) + "j");
  ASSERT_TRUE(waitUntil([this] { return allocations_ == 3; }));
  listener_.Stop();
  EXPECT_THAT(abandoned_, ElementsAre(2, 3));
  EXPECT_EQ(buffers_[1], "abcdfghi");
}

TEST(ParallelSocketBounds, APieceBeyondTheBoundsCostsItsConnectionAndNothingElse) {
  constexpr uint64_t kLimit = StrangerBounds::kParallelUnfinishedBytes;
  std::atomic<uint64_t> allocated = 0;
  std::atomic<int> abandoned = 0;
  ParallelSocketListener listener(
      [&](uint64_t, uint64_t size) -> char* {
        allocated += size;
        // No memory is provided, yet the pieces are acknowledged and count towards the bounds, so
        // the test needs no large buffers.
        return nullptr;
      },
      {}, [&](uint64_t) { ++abandoned; });
  const int port = listener.Listen("0");
  const auto sendPiece = [&](Socket& socket, uint64_t totalSize, uint64_t id) {
    sendText(socket, encode({.totalSize = totalSize, .id = id, .length = 1, .offset = 0}) + "x");
    return receive(socket, 8);
  };

  const auto tooLarge = connectSocket("127.0.0.1", port, false);
  EXPECT_EQ(sendPiece(*tooLarge, kLimit + 1, 1), "");
  const auto half = connectSocket("127.0.0.1", port, false);
  // Together the two exceed the bound by one: with a bound of 10 they would be 6 and 5.
  EXPECT_EQ(sendPiece(*half, kLimit / 2 + 1, 1), kAcknowledged);
  EXPECT_EQ(sendPiece(*half, kLimit / 2, 2), "");
  EXPECT_EQ(allocated, kLimit / 2 + 1);

  const auto many = connectSocket("127.0.0.1", port, false);
  for (uint64_t id = 10; id < 10 + StrangerBounds::kParallelUnfinishedBuffers; ++id)
    ASSERT_EQ(sendPiece(*many, 2, id), kAcknowledged) << id;
  EXPECT_EQ(sendPiece(*many, 2, 0), "");
  // The one extra is the accepted buffer of `half`; pieces that were refused are not reported.
  EXPECT_TRUE(waitUntil([&] { return abandoned == StrangerBounds::kParallelUnfinishedBuffers + 1; }));

  // What the others held is free again.
  const auto next = connectSocket("127.0.0.1", port, false);
  EXPECT_EQ(sendPiece(*next, kLimit, 3), kAcknowledged);
}

TEST(ParallelSocket, CutsOnePieceForEachConnectionAndWaitsForAll) {
  std::mutex mutex;
  std::map<uint64_t, uint64_t> lengthByOffset;
  std::promise<void> release;
  // A shared future, because every connection waits for the same release. Each holds back its
  // acknowledgement until then, but for kPatience at most, so that a failed test still ends.
  const TestServer server([&, released = release.get_future().share()](Socket& socket) {
    const PieceHeader header = receiveHeader(socket);
    receive(socket, header.length);
    {
      const std::lock_guard lock(mutex);
      lengthByOffset.emplace(header.offset, header.length);
    }
    released.wait_for(kPatience);
    sendText(socket, kAcknowledged);
  });

  const std::string bytes(10'000'000, 'x');
  ParallelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", server.Port(), 3, 1'000'000));
  ASSERT_TRUE(socket.SendBuffer(1, bytes.data(), bytes.size()));
  EXPECT_TRUE(waitUntil([&] {
    const std::lock_guard lock(mutex);
    return lengthByOffset.size() == 3;
  }));
  EXPECT_FALSE(socket.Wait(0));
  release.set_value();
  EXPECT_TRUE(socket.Wait(-1));
  // 10'000'000 / 3 leaves one byte over, which the last piece takes.
  EXPECT_THAT(lengthByOffset,
              ElementsAre(Pair(0, 3'333'333), Pair(3'333'333, 3'333'333), Pair(6'666'666, 3'333'334)));
}

TEST(ParallelSocket, HearsOnceOfABufferThatFoundNoPlace) {
  const auto statusesFrom = [](ParallelSocketListener listener) {
    const std::string bytes(500'000, 'x');
    // Declared before the socket, so that it outlives the callback that writes to it.
    std::vector<std::pair<uint64_t, uint64_t>> statuses;
    ParallelSocket socket;
    socket.SetOnError([&](uint64_t id, uint64_t status) { statuses.emplace_back(id, status); });
    EXPECT_TRUE(socket.Connect("127.0.0.1", listener.Listen("0"), 3, 1000));
    EXPECT_TRUE(socket.SendBuffer(9, bytes.data(), bytes.size()) && socket.Wait(kPatienceMs));
    return statuses;
  };
  // Gives no status of its own, for which the sender hears 1.
  const auto refuse = [](uint64_t, uint64_t) -> char* { return nullptr; };
  const auto refuseWith42 = [](uint64_t, uint64_t, uint64_t& status) -> char* {
    status = 42;
    return nullptr;
  };
  EXPECT_THAT(statusesFrom({refuse, [](uint64_t) {}}), ElementsAre(Pair(9, 1)));
  EXPECT_THAT(statusesFrom({refuseWith42, [](uint64_t) {}}), ElementsAre(Pair(9, 42)));
}

TEST_F(ParallelListener, ASocketStopsWhenItsPeerLeavesAndCanConnectAgain) {
  // Reads the whole piece and returns without an answer.
  const TestServer leaving([](Socket& socket) { receive(socket, receiveHeader(socket).length); });
  ParallelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", leaving.Port(), 1, 1));
  ASSERT_TRUE(socket.SendBuffer(1, "lost", 4));
  // It stops, and says that the piece was never acknowledged.
  EXPECT_FALSE(socket.Wait(kPatienceMs));
  EXPECT_FALSE(socket.SendBuffer(2, "refused", 7));

  ASSERT_TRUE(socket.Connect("127.0.0.1", port_, 2, 1));
  EXPECT_TRUE(socket.SendBuffer(3, "found", 5) && socket.Wait(kPatienceMs));
  listener_.Stop();
  // The buffer lost with the first peer is not sent again to the second.
  EXPECT_THAT(buffers_, ElementsAre(Pair(3, "found")));
}

TEST(ParallelSocket, APeerThatNeverReadsDoesNotHoldUpItsDestruction) {
  // Nobody accepts, but the kernel completes the connection on its own, so Connect succeeds.
  const auto deaf = Acceptor::Create(0, false, true);
  const std::string bytes(50'000'000, 'x');
  ParallelSocket socket;
  ASSERT_TRUE(socket.Connect("127.0.0.1", deaf->GetPort(), 1, 1));
  ASSERT_TRUE(socket.SendBuffer(1, bytes.data(), bytes.size()));
  // Sending is still under way here. The socket, being declared last, is destroyed first, so the
  // bytes it reads from outlive it.
  EXPECT_FALSE(socket.Wait(100));
}

}  // namespace
}  // namespace QZ::Testing
