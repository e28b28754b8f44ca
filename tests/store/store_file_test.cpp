/*
 * Compares saved files byte for byte with ones built by header and record, and loads hand-made
 * files, whole or damaged, to see which values win. A file is a header, then one record per
 * version of a key, followed by its value unless the record marks a deletion. Further tests cut a
 * save short in a child process and save while another thread writes.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform/file_system.h"
#include "store_fixtures.h"
#include "support/child_process.h"

namespace QZ::Testing {
namespace {

// Stands for a version that has not come: nothing persistent yet, or an entry not yet replaced or
// deleted.
constexpr U64 kNever = UINT64_MAX;

std::string header(U64 persistent, U64 current) {
  return wire("STDP", std::uint16_t{1}, persistent, U32{0}, current, current);
}

std::string record(bool deleted, U64 creation, U64 deletion, U64 key) {
  return wire(deleted, zeros(7), creation, zeros(8), deletion, zeros(8), key);
}

class StoreFile : public ::testing::Test {
 protected:
  TempDir folder;
  const std::string path = folder.Path("store");
  Store store;
};

TEST_F(StoreFile, AnEmptyStoreTakes34Bytes) {
  EXPECT_EQ(store.Save(path), kNothingDone);
  EXPECT_EQ(contentsOf(path), header(kNever, 1));
  EXPECT_EQ(contentsOf(path).size(), 34U);
  EXPECT_EQ(store.Load(path), kNothingDone);
}

TEST_F(StoreFile, HoldsTheHistoryFromThePersistentVersionOn) {
  store.Put(7, bytes("seven"));
  store.SetPersistent(now(store));
  store.Delete(7);
  store.Put(3, {});
  ASSERT_EQ(store.Save(path), kOk);
  // The put of 7 takes version 1, its deletion 2 and the put of 3 version 3, which leaves 4 as the
  // current one. Entries that have ended come first, then those in force. The absence of 3 before
  // version 3 is a record too, reaching back to 0.
  EXPECT_EQ(contentsOf(path), header(2, 4) + record(false, 1, 2, 7) + inlineValue("seven") +
                                  record(true, 0, 3, 3) + record(false, 3, kNever, 3) + inlineValue("") +
                                  record(true, 2, kNever, 7));

  Store loaded;
  ASSERT_EQ(loaded.Load(path), kOk);
  ASSERT_EQ(loaded.Load(path), kOk);
  Timestamp oldest;
  loaded.GetOldestTimestamp(oldest);
  EXPECT_EQ(valueOf(loaded, 7, oldest), "seven");
  EXPECT_EQ(valueOf(loaded, 3, oldest), kAbsent);
  EXPECT_EQ(valueOf(loaded, 7), kAbsent);
  EXPECT_EQ(valueOf(loaded, 3), "");
  loaded.Save(folder.Path("again"));
  EXPECT_EQ(folder.Read("again"), contentsOf(path));
}

TEST_F(StoreFile, LoadingMergesAndTheLaterVersionWins) {
  folder.Write("store", header(kNever, 3) + record(false, 2, kNever, 1) + inlineValue("file") +
                            record(false, 1, kNever, 2) + inlineValue("file"));
  // The order gives key 1 version 1, key 3 version 2 and key 2 version 3. The file has key 1 at 2
  // and key 2 at 1, so it wins the first and loses the second.
  for (int key : {1, 3, 2}) store.Put(key, bytes("own"));
  ASSERT_EQ(store.Load(path), kOk);
  EXPECT_EQ(valueOf(store, 1) + valueOf(store, 2) + valueOf(store, 3), "fileownown");
  EXPECT_EQ(currentCounter(store), 4U);
}

TEST_F(StoreFile, ADamagedFileHarmsNoValue) {
  const std::string good = header(kNever, 9) + record(false, 7, kNever, 1) + inlineValue("file");
  const std::string next = record(false, 8, kNever, 2);
  std::string foreign = next;
  // Byte 16 starts the count of identities behind the creation version; the one it announces goes
  // in ahead of the key, at byte 40.
  foreign[16] = 1;
  foreign.insert(40, identity(1, "stranger"));
  const std::pair<std::string, ResultCode> files[] = {
      {"", kFail},
      {"STDX" + good.substr(4), kFail},
      {"STDP\2" + good.substr(5), kFail},
      {good.substr(0, 33), kFail},
      {header(kNever, kNever), kFail},
      {good + next.substr(0, 44), kFail},
      {good + next + wire(U64{1} << 62), kFail},
      {good + record(true, kNever, kNever, 2), kFail},
      {good + foreign + inlineValue(""), kPending},
  };
  store.Put(1, bytes("own"));
  for (const auto& [file, result] : files) {
    EXPECT_EQ(store.Load(folder.Write("store", file)), result) << ::testing::PrintToString(file);
    EXPECT_EQ(valueOf(store, 1), "own");
  }
  EXPECT_EQ(store.Load(folder.Path("missing")), kFail);
  // A tail of 39 bytes ends before a record's key at byte 40 and is ignored, while the 44 bytes
  // above count as a record cut short.
  EXPECT_EQ(store.Load(folder.Write("store", good + zeros(39))), kOk);
  EXPECT_EQ(valueOf(store, 1), "file");
}

TEST_F(StoreFile, SavingKeepsPermissionsAndLinks) {
  folder.Write("store", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::symlink("store", folder.Path("link").c_str()), 0);
  ASSERT_EQ(store.Save(folder.Path("link")), kNothingDone);
  struct stat status {};
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & ALLPERMS, 0640U);
  EXPECT_EQ(status.st_size, 34);
  EXPECT_EQ(store.Save(folder.Path("missing/store")), kFail);
  EXPECT_EQ(store.Save(folder.Path()), kFail);
  // The file and the link: nothing temporary is left, not even by the two failed saves.
  EXPECT_EQ(Platform::listFolder(folder.Path()).size(), 2U);
}

/// Half way through the file, the write fails or the process is killed.
QZ_ROLE(CutShortSaver) {
  Store store;
  store.Put(1, bytes(std::string(200'000, 'x')));
  const rlimit noCore{0, 0};
  // The value alone has 200,000 bytes, so the save meets the limit midway. With SIGXFSZ ignored
  // the write fails; by default the signal ends the process. The limit holds for the whole
  // process, so this must run in a child.
  const rlimit fileSize{100'000, 100'000};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::setrlimit(RLIMIT_FSIZE, &fileSize);
  std::signal(SIGXFSZ, arguments[1] == "die" ? SIG_DFL : SIG_IGN);
  return store.Save(arguments[0]) == kFail ? 0 : 1;
}

TEST_F(StoreFile, ASaveThatIsCutShortLeavesTheOldFile) {
  folder.Write("store", "old");
  EXPECT_EQ(run(role("CutShortSaver", {path, "fail"})).exitCode, 0);
  EXPECT_EQ(Platform::listFolder(folder.Path()).size(), 1U);
  EXPECT_EQ(run(role("CutShortSaver", {path, "die"})).exitCode, 128 + SIGXFSZ);
  EXPECT_EQ(contentsOf(path), "old");
}

TEST_F(StoreFile, ASaveAmidChangesIsConsistent) {
  std::jthread writer([&](const std::stop_token& stop) {
    for (U64 version = 1; !stop.stop_requested(); ++version) store.Put(1, bytes(wire(version)));
  });
  while (valueOf(store, 1) == kAbsent) std::this_thread::yield();
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(store.Save(path), kOk);
    const std::string file = contentsOf(path);
    // Put number n stores n and takes version n, so the value in the last 8 bytes tells what the
    // header and the record must say.
    U64 version = 0;
    file.copy(reinterpret_cast<char*>(&version), sizeof version, file.size() - sizeof version);
    EXPECT_EQ(file,
              header(kNever, version + 1) + record(false, version, kNever, 1) + inlineValue(wire(version)));
  }
}

}  // namespace
}  // namespace QZ::Testing
