#include <gmock/gmock.h>

#include <cstring>
#include <future>
#include <random>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>

#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "system/heap_segment.h"
#include "system/mapping_seed.h"
#include "system/planted_file.h"
#include "system/shared_memory_block.h"

namespace QZ::Testing {
namespace {

using testing::FieldsAre;
using Block = std::unique_ptr<SharedMemoryBlock>;
using Heap = std::shared_ptr<SharedMemoryHeap>;

constexpr uint32_t kPort = 2097;
constexpr uint32_t kSegmentSize = 1 << 20;
constexpr uint64_t kLargestUserSize = 1'032'184;
constexpr uint32_t kOwnMapping = UINT32_MAX;

struct Reference {
  uint64_t size;
  uint32_t segmentId;
  uint32_t offset;
};

Binary bytesOf(const SharedMemoryBlock* block) {
  BinaryWriter writer;
  EXPECT_EQ(SharedMemoryBlock::Write(writer, block), kOk);
  return writer.CreateBinary();
}

Reference referenceTo(const SharedMemoryBlock& block) {
  Reference reference{};
  std::memcpy(&reference, bytesOf(&block).GetData(), sizeof reference);
  return reference;
}

ResultCode read(const Heap& heap, const Binary& bytes, Block& block) {
  BinaryReader reader(bytes);
  return SharedMemoryBlock::Read(heap, reader, block);
}

ResultCode tryOpen(const Heap& heap, const Reference& reference) {
  Block block;
  const ResultCode result = read(heap, Binary::Copy(&reference, sizeof reference), block);
  EXPECT_EQ(block != nullptr, result == kOk);
  return result;
}

/// A block whose every byte is the low byte of its size.
Block makeFilled(const Heap& heap, uint64_t size) {
  auto block = std::make_unique<SharedMemoryBlock>(heap, size);
  std::memset(block->GetData(), static_cast<int>(size & 0xFF), size);
  return block;
}

bool isIntact(const Block& block) {
  return std::string_view(block->GetData(), block->GetSize()) ==
         std::string(block->GetSize(), static_cast<char>(block->GetSize()));
}

/// Allocates and frees at random; false when one block overwrote another.
bool churn(const Heap& heap, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Block> blocks(100);
  for (int i = 0; i < 3000; ++i) {
    Block& block = blocks[random() % blocks.size()];
    if (block && !isIntact(block)) return false;
    block = makeFilled(heap, random() % (uint64_t{4} << random() % 17));
  }
  return true;
}

TEST(HeapSegment, SizeClassesAndTheLargestBlock) {
  EXPECT_THAT(HeapSegment::ClassOf(8), FieldsAre(0, 2));
  EXPECT_THAT(HeapSegment::ClassOf(120), FieldsAre(0, 30));
  EXPECT_THAT(HeapSegment::ClassOf(128), FieldsAre(1, 0));
  EXPECT_THAT(HeapSegment::ClassOf(200), FieldsAre(1, 18));
  EXPECT_THAT(HeapSegment::ClassOf(HeapSegment::LargestBlock(HeapSegment::kMaxSize)), FieldsAre(23, 31));

  for (uint32_t size = 3224; size < 8000; size += 4) {
    std::vector<uint64_t> memory(size / 8 + 1);
    HeapSegment segment(memory.data(), size);
    segment.Initialize();
    ASSERT_EQ(segment.Allocate(HeapSegment::LargestBlock(size)), 3200u) << size;
  }
}

TEST(HeapSegment, FreeingEverythingInAnyOrderLeavesOneBlock) {
  std::vector<uint32_t> words(kSegmentSize / 4);
  HeapSegment segment(words.data(), kSegmentSize);
  segment.Initialize();
  const uint32_t& firstBlockSizeAndFlags = words[3196 / 4];
  EXPECT_EQ(firstBlockSizeAndFlags, (kSegmentSize - 3216) | 1);

  std::mt19937 random(1);
  std::vector<uint32_t> offsets;
  for (int round = 0; round < 4; ++round) {
    while (const auto offset = segment.Allocate(static_cast<uint32_t>(random() % 2000)))
      offsets.push_back(*offset);
    EXPECT_GT(segment.GetUsedBytes(), kSegmentSize / 10 * 8);
    std::shuffle(offsets.begin(), offsets.end(), random);
    for (const size_t keep = round < 3 ? offsets.size() / 2 : 0; offsets.size() > keep; offsets.pop_back()) {
      ASSERT_TRUE(segment.AllocatedSize(offsets.back()));
      segment.Free(offsets.back());
      ASSERT_FALSE(segment.AllocatedSize(offsets.back()));
    }
  }
  EXPECT_EQ(segment.GetUsedBytes(), 0u);
  EXPECT_EQ(firstBlockSizeAndFlags, (kSegmentSize - 3216) | 1);
}

class SharedHeap : public testing::Test {
 protected:
  /// The segment ids, up to the end of the list.
  std::vector<uint32_t> Slots() const {
    FileMapping table;
    const auto* first = static_cast<const uint32_t*>(table.Open(kPort, heap_->GetSeed())) + 2;
    return {first, std::find(first, first + 100, 0u)};
  }

  Heap heap_ = SharedMemoryHeap::Create(kPort, kSegmentSize, 4096);
};

/// Churns, then answers each reference that it reads with one to a block that is one byte longer.
QZ_ROLE(HeapPeer) {
  const Heap heap = SharedMemoryHeap::Open(kPort, static_cast<uint32_t>(std::stoul(arguments[0])));
  std::puts("opened");
  if (!churn(heap, 2)) return 1;
  std::vector<Block> answers;
  for (char line[100]; std::scanf("%99s", line) == 1;) {
    Block received;
    if (failed(read(heap, Binary::FromBase64(line), received)) || !isIntact(received)) return 2;
    answers.push_back(makeFilled(heap, received->GetSize() + 1));
    std::puts(bytesOf(answers.back().get()).ToBase64().c_str());
  }
  return 0;
}

TEST_F(SharedHeap, TwoProcessesAllocateExchangeAndFree) {
  ChildProcess peer(role("HeapPeer", {std::to_string(heap_->GetSeed())}));
  ASSERT_EQ(peer.ReadLine(), "opened");
  EXPECT_TRUE(churn(heap_, 1));

  std::vector<Block> answers;
  for (const uint64_t size : {uint64_t{0}, uint64_t{5000}, kLargestUserSize, uint64_t{3'000'000}}) {
    const Block sent = makeFilled(heap_, size);
    peer.WriteLine(bytesOf(sent.get()).ToBase64());
    ASSERT_EQ(read(heap_, Binary::FromBase64(peer.ReadLine().value()), answers.emplace_back()), kOk);
    EXPECT_EQ(answers.back()->GetSize(), size + 1);
  }
  peer.CloseInput();
  ASSERT_EQ(peer.Wait(), 0);

  for (const Block& answer : answers) EXPECT_TRUE(isIntact(answer));
  answers.clear();
  EXPECT_THAT(Slots(), testing::Each(UINT32_MAX));
}

TEST_F(SharedHeap, ThreadsShareOneHeap) {
  std::jthread other([&] { EXPECT_TRUE(churn(heap_, 3)); });
  EXPECT_TRUE(churn(heap_, 4));
}

TEST_F(SharedHeap, OnlyTheLastReferenceNeedsTheLock) {
  const SharedMemoryBlock first(heap_, 96);
  Block second;
  ASSERT_EQ(read(heap_, bytesOf(&first), second), kOk);
  FileMapping table;
  const std::atomic_ref lockWord(*static_cast<uint32_t*>(table.Open(kPort, heap_->GetSeed())));

  lockWord = 1;
  const auto dropped = std::async(std::launch::async, [&] { second.reset(); });
  EXPECT_EQ(dropped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  lockWord = 0;
}

TEST_F(SharedHeap, OneByteBeyondTheLargestBlockGetsItsOwnMapping) {
  EXPECT_EQ(referenceTo(SharedMemoryBlock(heap_, kLargestUserSize)).offset, 3200u);
  EXPECT_EQ(referenceTo(SharedMemoryBlock(heap_, kLargestUserSize + 1)).offset, kOwnMapping);
}

TEST_F(SharedHeap, ForgedAndStaleReferencesFail) {
  const SharedMemoryBlock small(heap_, 96);
  const SharedMemoryBlock large(heap_, 2'000'000);
  const Reference freed = referenceTo(SharedMemoryBlock(heap_, 96));
  const Reference freedLarge = referenceTo(SharedMemoryBlock(heap_, 2'000'000));
  const Heap otherHeap = SharedMemoryHeap::Create(kPort, kSegmentSize, 4096);
  const SharedMemoryBlock foreign(otherHeap, 96);

  // User bytes that look like the header and the count of a block.
  const uint32_t decoy[] = {0, 16, 1, 0};
  std::memcpy(small.GetData(), decoy, sizeof decoy);

  const auto [size, segment, offset] = referenceTo(small);
  const uint32_t ownMapping = referenceTo(large).segmentId;
  ASSERT_EQ(tryOpen(heap_, {size, segment, offset}), kOk);
  ASSERT_EQ(tryOpen(heap_, referenceTo(large)), kOk);

  const Reference forged[] = {
      {size + 1, segment, offset},
      {UINT64_MAX - 4, segment, offset},
      {8, segment, offset + 4},
      {8, segment, offset + 16},
      {8, segment, 0},
      {8, segment, 3192},
      {0, segment, kSegmentSize - 8},
      {0, segment, kSegmentSize},
      {8, segment, 0xFFFFFFF8},
      {size, 0, offset},
      {size, UINT32_MAX, offset},
      {size, ownMapping, offset},
      {2'000'001, ownMapping, kOwnMapping},
      {UINT64_MAX - 4, ownMapping, kOwnMapping},
      {8, segment, kOwnMapping},
      {8, heap_->GetSeed(), kOwnMapping},
      referenceTo(foreign),
      freed,
      freedLarge,
  };
  for (const Reference& reference : forged) {
    EXPECT_EQ(tryOpen(heap_, reference), kFail) << "case " << &reference - forged;
  }
  EXPECT_EQ(std::memcmp(small.GetData(), decoy, sizeof decoy), 0);

  Block block;
  EXPECT_EQ(read(heap_, bytesOf(&small).Extract(size_t{0}, 15), block), kFail);
}

TEST_F(SharedHeap, AFullTableGivesAMissingBlockUntilASegmentIsGivenUp) {
  heap_ = SharedMemoryHeap::Create(kPort, kSegmentSize, 16);
  Block first = makeFilled(heap_, kLargestUserSize);
  const SharedMemoryBlock missing(heap_, kLargestUserSize);
  EXPECT_EQ(missing.GetData(), nullptr);
  EXPECT_EQ(SharedMemoryBlock(heap_, UINT64_MAX - 4).GetData(), nullptr);

  EXPECT_EQ(bytesOf(&missing).ToString(), std::string(8, '\xFF'));
  EXPECT_EQ(read(heap_, bytesOf(nullptr), first), kOk);
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(SharedMemoryBlock(heap_, kLargestUserSize).GetData(), nullptr);
}

TEST_F(SharedHeap, AllocationsStayInTheLatestSegmentUntilAnotherHolderGivesItUp) {
  const Heap other = SharedMemoryHeap::Open(kPort, heap_->GetSeed());
  const Block first = makeFilled(other, 600'000);
  Block second = makeFilled(other, 600'000);
  Block small = makeFilled(other, 1000);
  const uint32_t older = referenceTo(*first).segmentId;
  const uint32_t latest = referenceTo(*second).segmentId;
  ASSERT_NE(older, latest);
  EXPECT_EQ(referenceTo(*small).segmentId, latest);

  // Here the latest segment empties, and `other` keeps a mapping of it that no slot names any more.
  Block held;
  ASSERT_EQ(read(heap_, bytesOf(second.get()), held), kOk);
  second.reset();
  small.reset();
  held.reset();
  ASSERT_THAT(Slots(), testing::ElementsAre(older, UINT32_MAX));

  const Block next = makeFilled(other, 1000);
  EXPECT_EQ(referenceTo(*next).segmentId, older);
  EXPECT_EQ(tryOpen(heap_, referenceTo(*next)), kOk);
}

TEST_F(SharedHeap, ASegmentWhoseNameWasGivenUpIsNotTakenFromAPlantedFile) {
  Heap other = SharedMemoryHeap::Open(kPort, heap_->GetSeed());
  const uint32_t segment = other->Allocate(100).location.segmentId;
  other.reset();  // Its last holder lets the segment go, and the name with it, though the table lists it.
  ASSERT_THAT(Slots(), testing::ElementsAre(segment));

  std::string state(kSegmentSize, '\0');
  HeapSegment(state.data(), kSegmentSize).Initialize();
  const PlantedFile planted(Platform::SharedMemory::PathOf(makeMappingName(segment, kPort)), 0666,
                            ::geteuid(), state, kSegmentSize);
  EXPECT_NE(heap_->Allocate(100).location.segmentId, segment);
  EXPECT_TRUE(planted.Content() == state);
}

TEST_F(SharedHeap, BlocksKeepTheHeapAliveAndEmptySegmentsAreReleased) {
  const uint32_t seed = heap_->GetSeed();
  Block block = makeFilled(heap_, 10);
  const Reference reference = referenceTo(*block);
  heap_.reset();

  Heap opened = SharedMemoryHeap::Open(kPort, seed);
  ASSERT_EQ(tryOpen(opened, reference), kOk);
  block.reset();
  EXPECT_NE(FileMapping().Open(kPort, reference.segmentId), nullptr);
  opened->ReleaseEmptySegments();
  EXPECT_EQ(FileMapping().Open(kPort, reference.segmentId), nullptr);
  opened.reset();
  EXPECT_EQ(SharedMemoryHeap::Open(kPort, seed), nullptr);
}

}  // namespace
}  // namespace QZ::Testing
