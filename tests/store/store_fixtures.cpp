#include "store_fixtures.h"

#include "store/client_store.h"
#include "store/store_master_node.h"

namespace QZ::Testing {

Timestamp now(Store& store) {
  Timestamp timestamp;
  EXPECT_EQ(store.GetCurrentTimestamp(timestamp), kOk);
  return timestamp;
}

std::uint64_t oldestCounter(Store& store) {
  Timestamp oldest;
  EXPECT_EQ(store.GetOldestTimestamp(oldest), kOk);
  return store.GetImpl()->StampOf(oldest).counter;
}

std::uint64_t currentCounter(Store& store) { return store.GetImpl()->StampOf(now(store)).counter; }

void JournalObserver::OnChange(Snapshot& snapshot, const std::vector<Key>& changedKeys) {
  for (const Key& key : changedKeys)
    journal_.Add(std::to_string(numberOf(key)) + "=" + valueOf(snapshot, key));
}

ExtraMaster::ExtraMaster(TestHypervisor& hypervisor, const std::string& host, std::uint32_t port)
    : context_(hypervisor.GetContext()),
      identity_(host, port, NodeUid::undefined),
      node_(std::make_unique<StoreMasterNode>(*context_.GetImpl(), "s", identity_)) {}

ExtraMaster::~ExtraMaster() = default;

std::unique_ptr<Store> ExtraMaster::Open(const StoreSettings& settings) const {
  const Criterion criterion = GetCriterion();
  const Ref<ClientStore> client = ClientStore::Create(*context_.GetImpl(), "s", settings, &criterion);
  return client ? std::make_unique<Store>(*client) : nullptr;
}

RawStoreNode::RawStoreNode(const Context& context, const std::string& pool, const Criterion& criterion)
    : LibraryNode("raw") {
  NodePool members;
  EXPECT_EQ(Start(*context.GetImpl()), kOk);
  GetImpl().Connect(pool, members);
  EXPECT_EQ(members.Select(target_, criterion), kOk);
}

std::string RawStoreNode::Ask(std::string_view message) {
  EXPECT_EQ(SendBinaryAndWaitWithTimeout(target_, bytes(message), 30'000), kOk);
  EXPECT_EQ(target_.GetStatus(), Status::kConnected);
  return TakeReceived();
}

std::string RawStoreNode::TakeReceived() {
  const std::lock_guard lock(mutex_);
  return std::exchange(received_, {});
}

ResultCode RawStoreNode::OnBinary(const Binary& message, Channel&) {
  const std::lock_guard lock(mutex_);
  received_ += message.ToString();
  return kOk;
}

}  // namespace QZ::Testing
