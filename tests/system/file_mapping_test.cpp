#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <qz/system/file_mapping.h>
#include <qz/system/files.h>

#include "platform/file_system.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"
#include "system/leftovers.h"
#include "system/mapping_seed.h"
#include "system/planted_file.h"

namespace QZ::Testing {
namespace {

std::string pathOf(uint32_t seed) { return Platform::SharedMemory::PathOf(makeMappingName(seed, 0)); }

/// Creates a mapping that holds a greeting, prints its seed and keeps it until its input ends.
QZ_ROLE(MappingCreator) {
  FileMapping mapping;
  uint32_t seed = 0;
  std::strcpy(static_cast<char*>(mapping.Create(seed, 100)), "hello");
  std::printf("%u\n", seed);
  std::getchar();
  return 0;
}

uint32_t seedOf(ChildProcess& creator) {
  return static_cast<uint32_t>(std::stoul(creator.ReadLine().value()));
}

uint32_t leaveCrashedMapping() {
  ChildProcess creator(role("MappingCreator"));
  const uint32_t seed = seedOf(creator);
  creator.Signal();
  creator.Wait();
  return seed;
}

TEST(FileMapping, AFileThatIsNotPrivatelyOursIsRefusedLikeAMissingOne) {
  const auto contextId = static_cast<uint32_t>(70'000 + ::getpid() % 30'000);  // No hypervisor's port.
  const struct {
    mode_t mode;
    std::optional<uid_t> owner;
  } cases[] = {{0666, ::geteuid()}, {0644, ::geteuid()}, {0600, strangerId()}};
  for (const auto& [mode, owner] : cases) {
    if (!owner) {
      std::printf("Skipped the file of another user, which only root can plant.\n");
      continue;
    }
    const PlantedFile planted(Platform::SharedMemory::PathOf(makeMappingName(7, contextId)), mode, *owner,
                              "planted", 4096);
    FileMapping mapping;
    EXPECT_EQ(mapping.Open(contextId, 7), nullptr) << std::oct << mode << " " << std::dec << *owner;
    EXPECT_EQ(mapping.GetSize(), 0u);
    EXPECT_TRUE(planted.Content().starts_with("planted"));
  }
}

TEST(FileMapping, Names) {
  EXPECT_EQ(makeMappingName(1, 2097), "02097BAAAAAA");
  EXPECT_EQ(makeMappingName(32 + 26, 123456), "23456aBAAAAA");
  EXPECT_EQ(makeMappingName(0xFFFFFFFF, 0xFFFFFFFF), "67295ffffffD");
}

TEST(FileMapping, IsPrivateExclusiveAndCostsNoDescriptor) {
  const size_t descriptors = Platform::listFolder("/proc/self/fd").size();
  FileMapping first;
  uint32_t seed = 0;
  ASSERT_NE(first.Create(seed, 12), nullptr);
  std::strcpy(static_cast<char*>(first.GetBuffer()), "first");
  struct stat status {};
  ASSERT_EQ(::stat(pathOf(seed).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  FileMapping second;
  uint32_t same = seed;
  EXPECT_EQ(second.Create(same, 12), nullptr);
  EXPECT_EQ(same, seed);
  EXPECT_EQ(second.Open(1, seed), nullptr);
  EXPECT_STREQ(static_cast<char*>(second.Open(seed)), "first");
  EXPECT_EQ(second.GetSize(), 12u);
  EXPECT_EQ(Platform::listFolder("/proc/self/fd").size(), descriptors);
}

TEST(FileMapping, TheSearchForASeedSkipsTakenAndReservedOnes) {
  const auto contextId = static_cast<uint32_t>(70'000 + ::getpid() % 30'000);  // No hypervisor's port.
  Platform::SharedMemory memories[3];
  for (Platform::SharedMemory& memory : memories) ASSERT_FALSE(memory.Reserve(8));
  EXPECT_EQ(publishUnderFreeSeed(memories[0], contextId, 0xFFFFFFFD), 0xFFFFFFFE);
  EXPECT_EQ(publishUnderFreeSeed(memories[1], contextId, 0xFFFFFFFD), 1u);
  EXPECT_EQ(publishUnderFreeSeed(memories[2], contextId, 0xFFFFFFFD), 2u);
  EXPECT_NE(FileMapping().Open(contextId, 2), nullptr);
}

TEST(FileMapping, AReservationOutlivesATakenNameAndIsNamedOnce) {
  const size_t descriptors = Platform::listFolder("/proc/self/fd").size();
  FileMapping taken;
  uint32_t seed = 0;
  ASSERT_NE(taken.Create(seed, 16), nullptr);

  Platform::SharedMemory memory;
  ASSERT_FALSE(memory.Reserve(16));
  std::strcpy(static_cast<char*>(memory.GetData()), "reserved");
  EXPECT_EQ(memory.Publish(makeMappingName(seed, 0)), std::errc::file_exists);
  ASSERT_NE(memory.GetData(), nullptr);

  const uint32_t other = publishUnderFreeSeed(memory, 0, seed - 1);
  ASSERT_NE(other, 0u);
  EXPECT_NE(other, seed);
  EXPECT_STREQ(static_cast<char*>(FileMapping().Open(other)), "reserved");
  EXPECT_EQ(memory.Publish(makeMappingName(other + 1, 0)), std::errc::bad_file_descriptor);
  EXPECT_EQ(Platform::listFolder("/proc/self/fd").size(), descriptors);

  Platform::SharedMemory abandoned;
  ASSERT_FALSE(abandoned.Reserve(16));
  abandoned.Close();
  EXPECT_EQ(Platform::listFolder("/proc/self/fd").size(), descriptors);
}

TEST(FileMapping, AnImpossibleSizeFailsAtOnce) {
  for (const uint64_t size : {uint64_t{0}, uint64_t{1} << 50, UINT64_MAX}) {
    FileMapping mapping;
    uint32_t seed = 0;
    EXPECT_EQ(mapping.Create(seed, size), nullptr) << size;
    EXPECT_EQ(mapping.GetSize(), 0u);
  }
}

TEST(FileMapping, LivesUntilItsLastHolderLetsGo) {
  ChildProcess creator(role("MappingCreator"));
  const uint32_t seed = seedOf(creator);
  FileMapping holder;
  ASSERT_NE(holder.Open(seed), nullptr);
  creator.CloseInput();
  ASSERT_EQ(creator.Wait(), 0);

  sweepLeftovers();
  EXPECT_STREQ(static_cast<char*>(FileMapping().Open(seed) ? holder.GetBuffer() : nullptr), "hello");
  holder = FileMapping();
  EXPECT_TRUE(waitUntil([&] { return !fileExist(pathOf(seed).c_str()); }));
  EXPECT_EQ(holder.Open(seed), nullptr);
}

TEST(FileMapping, WhatACrashLeftIsRemoved) {
  FileMapping mapping;
  EXPECT_EQ(mapping.Open(leaveCrashedMapping()), nullptr);

  uint32_t seed = leaveCrashedMapping();
  ASSERT_TRUE(waitUntil([&] { return mapping.Create(seed, 100); }));  // Another process may be sweeping it.
  EXPECT_STREQ(static_cast<char*>(mapping.GetBuffer()), "");

  seed = leaveCrashedMapping();
  sweepLeftovers();
  EXPECT_TRUE(waitUntil([&] { return !fileExist(pathOf(seed).c_str()); }));
}

TEST(FileMapping, ASweepNeverTakesAMappingFromItsCreator) {
  const std::jthread sweeper([](const std::stop_token& stop) {
    while (!stop.stop_requested()) Platform::SharedMemory::SweepAbandoned();
  });
  for (int i = 0; i < 500; ++i) {
    FileMapping created;
    uint32_t seed = 0;
    ASSERT_NE(created.Create(seed, 64), nullptr);
    ASSERT_NE(FileMapping().Open(seed), nullptr);
  }
}

}  // namespace
}  // namespace QZ::Testing
