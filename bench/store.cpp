/*
 * Measures the store in three ways: memory growth when one key is overwritten, `Put` and `Get`
 * within the process against LMDB transactions, and a client's `Put` through a hypervisor against
 * a node round trip. The comparisons share one shuffled key list and one 64-byte value. A failed
 * operation throws, so it cannot pass for a fast one.
 */
#include <lmdb.h>

#include <numeric>
#include <random>
#include <stdexcept>

#include <qz/node/context.h>
#include <qz/store/batch.h>
#include <qz/store/store.h>

#include "bench.h"
#include "links.h"
#include "support/hypervisor_process.h"
#include "support/temp_dir.h"
#include "system/processes.h"

namespace QZ::Bench {
namespace {

constexpr int kKeyCount = 200'000;
constexpr std::size_t kValueSize = 64;
constexpr int kRounds = 5;

// The message is a plain pointer, so a timed operation that succeeds builds no string for it.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

// Holds each number from 0 to 199,999 once. The fixed seed repeats the same order on every run.
std::vector<int> shuffledKeys() {
  std::vector<int> keys(kKeyCount);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(1));
  return keys;
}

/// Each operation is a transaction of its own, and nothing is synced.
class Lmdb {
 public:
  Lmdb() {
    // The map size is an upper limit on the database. The keys and values take 200,000 * (4 + 64)
    // bytes, about 13.6 MB, so 1 GiB leaves ample room for pages and overhead.
    require(mdb_env_create(&env_) == 0 && mdb_env_set_mapsize(env_, std::size_t{1} << 30) == 0 &&
                mdb_env_open(env_, folder_.Path().c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0600) == 0,
            "LMDB did not open");
    // The handle can serve later transactions only once the one that opened it has committed.
    // `MDB_INTEGERKEY` requires keys of one size in native byte order, which is why `Put` and
    // `Get` both pass the `int` itself.
    MDB_txn* transaction = Begin(0);
    require(mdb_dbi_open(transaction, nullptr, MDB_INTEGERKEY, &database_) == 0 &&
                mdb_txn_commit(transaction) == 0,
            "LMDB has no database");
  }
  Lmdb(const Lmdb&) = delete;
  Lmdb& operator=(const Lmdb&) = delete;
  // This body runs before the members are destroyed, so the environment closes while its folder
  // still exists.
  ~Lmdb() { mdb_env_close(env_); }

  void Put(int number, const Binary& bytes) {
    MDB_val key{sizeof number, &number};
    // `MDB_val` has no const form; with these flags `mdb_put` only reads the bytes.
    MDB_val value{bytes.GetSize(), const_cast<void*>(bytes.GetData())};
    MDB_txn* transaction = Begin(0);
    require(mdb_put(transaction, database_, &key, &value, 0) == 0 && mdb_txn_commit(transaction) == 0,
            "LMDB refused a value");
  }

  void Get(int number) {
    MDB_val key{sizeof number, &number};
    MDB_val value{};
    MDB_txn* transaction = Begin(MDB_RDONLY);
    // `value` points into LMDB's map and is valid only until the transaction ends, so the size is
    // checked before the abort.
    require(mdb_get(transaction, database_, &key, &value) == 0 && value.mv_size == kValueSize,
            "LMDB lost a value");
    // A read has nothing to commit; aborting just releases the transaction.
    mdb_txn_abort(transaction);
  }

 private:
  MDB_txn* Begin(unsigned flags) {
    MDB_txn* transaction = nullptr;
    require(mdb_txn_begin(env_, nullptr, flags, &transaction) == 0, "LMDB began no transaction");
    return transaction;
  }

  Testing::TempDir folder_;
  MDB_env* env_ = nullptr;
  MDB_dbi database_ = 0;
};

void put(Store& store, int key, const Binary& value) {
  require(store.Put(key, value) == kOk, "a Put failed");
}

void get(Store& store, int key) {
  Binary value;
  require(store.Get(key, value) == kOk && value.GetSize() == kValueSize, "a Get failed");
}

/// The median, over several passes, of the nanoseconds that `operation` takes for one key.
template <class Operation>
double nanosecondsEach(const std::vector<int>& keys, Operation operation) {
  std::vector<double> passes(kRounds);
  // Times a whole pass, because reading the clock around each key would distort such short
  // operations. A pass of 0.02 s over 200,000 keys gives 100 ns each.
  for (double& pass : passes) pass = secondsOf([&] { std::for_each(keys.begin(), keys.end(), operation); });
  return median(passes) * 1e9 / static_cast<double>(keys.size());
}

void compareStandalone(const std::vector<int>& keys, const Binary& value) {
  Store store;
  Lmdb lmdb;
  // The first of the five passes inserts the keys and the others overwrite them. These passes also
  // fill both stores for the `Get` comparison below.
  report({"standalone Put", "ns", nanosecondsEach(keys, [&](int key) { put(store, key, value); }),
          "LMDB write transaction", nanosecondsEach(keys, [&](int key) { lmdb.Put(key, value); }), atMost(1),
          ""});

  // In the order of the writes, our records would lie side by side.
  std::vector<int> order = keys;
  std::shuffle(order.begin(), order.end(), std::mt19937(2));
  report({"standalone Get", "ns", nanosecondsEach(order, [&](int key) { get(store, key); }),
          "LMDB read transaction", nanosecondsEach(order, [&](int key) { lmdb.Get(key); }), atMost(1), ""});
}

void compareClient(const std::vector<int>& keys, const Binary& value) {
  constexpr std::size_t kCallsPerTurn = 500;
  constexpr std::size_t kTurns = 40;
  // Declared before the store, so that the hypervisor outlives its client.
  const Testing::HypervisorProcess hypervisor;
  Store store(Context(hypervisor.Port()), "bench");
  Batch contents(store);
  // Fills the store first, so that the timed puts overwrite existing keys in a store of full size.
  for (const int key : keys) contents.Put(key, value);
  require(contents.Commit() == kOk, "the store was not filled");

  const std::unique_ptr<Link> link = makeNodeLink(ConnectionType::kSharedMemory);
  const std::string text(kValueSize, 'x');
  std::vector<double> puts;
  std::vector<double> calls;
  for (std::size_t turn = 0; turn < kTurns; ++turn) {
    for (std::size_t i = 0; i < kCallsPerTurn; ++i)
      puts.push_back(secondsOf([&] { put(store, keys[puts.size()], value); }));
    for (std::size_t i = 0; i < kCallsPerTurn; ++i) calls.push_back(secondsOf([&] { link->Call(text); }));
  }
  report({"client Put", "us", median(puts) * 1e6, "node round trip", median(calls) * 1e6, atMost(1.2), ""});
}

double residentMegabytes() {
  std::uint64_t bytes = 0;
  require(getProcessMemory(bytes), "the memory in use is unknown");
  return static_cast<double>(bytes) / (1 << 20);
}

void checkOverwrites(const Binary& value) {
  Store store;
  // Creates the record before the first reading, so that only the overwrites count as growth.
  put(store, 1, value);
  const double before = residentMegabytes();
  for (int i = 0; i < 1'000'000; ++i) put(store, 1, value);
  report(
      {"growth over a million overwrites", "MB", residentMegabytes() - before, "budget", 1, atMost(1), ""});
}

QZ_BENCH_GROUP(store) {
  const std::vector<int> keys = shuffledKeys();
  const Binary value = Binary::Copy(std::string(kValueSize, 'v'));
  checkOverwrites(value);  // First, while the allocator has no freed memory to hide growth in.
  compareStandalone(keys, value);
  compareClient(keys, value);
}

}  // namespace
}  // namespace QZ::Bench
