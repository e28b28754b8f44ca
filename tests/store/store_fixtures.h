#pragma once

#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qz/store/batch.h>
#include <qz/store/snapshot.h>
#include <qz/store/store.h>

#include "node/library_node.h"
#include "store/store_writer.h"
#include "support/journal.h"
#include "support/test_hypervisor.h"
#include "support/wire_fields.h"

namespace QZ::Testing {

inline const std::string kAbsent = "(absent)";
inline const std::string kFailed = "(failed)";

inline Binary bytes(std::string_view text) { return Binary::Copy(text); }

/// What `Get` gives on a store or a snapshot: the value, `kAbsent` or `kFailed`.
template <class Source, class AnyKey, class... Version>
std::string valueOf(Source& source, const AnyKey& key, const Version&... version) {
  Binary value;
  const ResultCode result = source.Get(key, value, version...);
  return result == kOk ? value.ToString() : result == kNothingDone ? kAbsent : kFailed;
}

Timestamp now(Store& store);
/// The counter of the oldest version that the store keeps, and of the current one.
std::uint64_t oldestCounter(Store& store);
std::uint64_t currentCounter(Store& store);

/// Adds "key=value" to a journal for each changed key.
class JournalObserver final : public SnapshotObserver {
 public:
  explicit JournalObserver(Journal journal) : journal_(std::move(journal)) {}
  void OnChange(Snapshot& snapshot, const std::vector<Key>& changedKeys) override;

 private:
  const Journal journal_;
};

/// A master of the store "s" beside the one that the hypervisor hosts.
class ExtraMaster {
 public:
  /// Its heap is named after `port`, so with another than the hypervisor's no client can open it.
  ExtraMaster(TestHypervisor& hypervisor, const std::string& host, std::uint32_t port);
  ~ExtraMaster();

  std::unique_ptr<Store> Open(const StoreSettings& settings = StoreSettings::UseReplication()) const;
  Criterion GetCriterion() const { return Criterion::Identifier(identity_.ToString()); }

 private:
  const Context context_;
  const HypervisorAddress identity_;
  std::unique_ptr<LibraryNode> node_;
};

/// A node that sends whatever the test likes to a node of a pool.
class RawStoreNode final : public LibraryNode {
 public:
  explicit RawStoreNode(const Context& context, const std::string& pool = "qz.store.s",
                        const Criterion& criterion = {});
  ~RawStoreNode() override { StopAndJoin(); }

  /// Waits for the end of the request, and returns what arrived meanwhile.
  std::string Ask(std::string_view message);
  void Send(std::string_view message) { SendBinary(target_, bytes(message)); }
  /// All that has arrived since the last call.
  std::string TakeReceived();

  ResultCode OnBinary(const Binary& message, Channel&) override;

 private:
  NodeId target_;
  std::mutex mutex_;
  std::string received_;
};

using U8 = std::uint8_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;

inline std::string zeros(std::size_t count) { return std::string(count, '\0'); }
inline std::string identity(U32 port, const std::string& host) {
  return wire(port, static_cast<U32>(host.size()), host);
}
inline std::string inlineValue(const std::string& value) { return wire(U64{value.size()}, value); }
/// The 24 bytes that several requests begin with.
inline std::string stampHeader(U8 opcode, U8 flag, U64 counter, U32 word = 0) {
  return wire(opcode, flag, zeros(6), counter, word, zeros(4));
}

}  // namespace QZ::Testing
