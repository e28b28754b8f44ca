/*
 * Fills many blocks on one thread, then checks and releases them on another, for four rounds, so
 * that later rounds can be given memory that a different thread gave back. Two blocks that shared
 * bytes would show up as a block whose bytes are not all its own mark.
 */
#include "core/message_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace QZ {
namespace {

struct Filled {
  MessageMemory memory;
  std::size_t size;
  char mark;
};

TEST(MessageMemory, BlocksThatChangeThreadsNeverOverlap) {
  const std::size_t smallSizes[] = {1, 128, 129, 256, 257, 512, 513};
  const std::size_t largeSizes[] = {128 << 10, 140 << 10, 1 << 20, 4 << 20, (4 << 20) + 1};
  for (int round = 0; round < 4; ++round) {
    std::vector<Filled> blocks;
    const auto add = [&](std::size_t size) {
      const Filled& block =
          blocks.emplace_back(Filled{allocateMessageMemory(size), size, char(blocks.size())});
      std::memset(block.memory.block, block.mark, size);
    };
    // More of each kind than is ever kept.
    for (std::size_t i = 0; i < 7000; ++i) add(smallSizes[(i + round) % std::size(smallSizes)]);
    for (std::size_t i = 0; i < 12; ++i) add(largeSizes[(i + round) % std::size(largeSizes)]);

    std::thread([&] {
      for (const Filled& block : blocks) {
        const auto* bytes = static_cast<const char*>(block.memory.block);
        // Comparing the block with itself shifted by one byte shows that all its bytes equal the
        // first. A block of size 1 compares zero bytes.
        EXPECT_TRUE(bytes[0] == block.mark && std::memcmp(bytes, bytes + 1, block.size - 1) == 0);
        block.memory.release(block.memory.block);
      }
    }).join();
  }
}

}  // namespace
}  // namespace QZ
