#include "store/store_master_node.h"

#include "node/context_impl.h"
#include "system/network_information.h"
#include "system/shared_memory_heap.h"

namespace QZ {
namespace {

constexpr std::uint64_t kHeapSegmentSize = 1 << 20;
constexpr std::uint64_t kHeapTableSize = 256 << 10;

HypervisorAddress identityOf(const ContextImpl& context) {
  return {getPrivateIP(), static_cast<std::uint32_t>(context.GetHypervisorPort()), NodeUid::undefined};
}

}  // namespace

StoreMasterNode::StoreMasterNode(ContextImpl& context, std::string_view store,
                                 const std::optional<HypervisorAddress>& identity)
    : StoreMasterNode(std::string(kStoreMasterPrefix).append(store),
                      identity ? *identity : identityOf(context),
                      identity ? NodeSettings().SetIdentifier(identity->ToString()) : NodeSettings()) {
  Start(context);  // It reports its own failure to the context.
}

StoreMasterNode::StoreMasterNode(const std::string& name, const HypervisorAddress& identity,
                                 const NodeSettings& settings)
    : LibraryNode(name, settings),
      store_(SharedMemoryHeap::Create(identity.port, kHeapSegmentSize, kHeapTableSize)),
      peers_(*this, [this](const Binary& bytes, const Channel& channel) { Dispatch(bytes, channel); }),
      replication_(*this, store_, peers_, identity),
      clients_(store_, peers_, replication_),
      simple_(store_, [this](std::string_view text) { GetImpl().PublishError(text); }) {
  replication_.Join(name);
}

StoreMasterNode::~StoreMasterNode() {
  StopAndJoin();
  store_.Stop();
}

ResultCode StoreMasterNode::OnBinary(const Binary& bytes, Channel& channel) {
  if (channel.IsWebSocket()) {
    channel.Reject(ZRTUnicodeString("websocket connections are not allowed anymore."));
    return kNothingDone;
  }
  ResultCode result = kOk;
  peers_.Run([&] { result = Dispatch(bytes, channel); });
  return failed(result) ? kNothingDone : result;
}

void StoreMasterNode::OnNodeDisconnect(const ChannelId& peer) {
  if (IsStopped()) return;
  simple_.RemoveObserversOf(peer);
  peers_.Run([&] {
    clients_.OnConnectionEnded(peer);
    replication_.OnConnectionEnded(peer);
  });
}

ResultCode StoreMasterNode::Dispatch(const Binary& bytes, const Channel& channel) {
  BinaryReader source(bytes);
  StoreReader in(source, store_.GetMasters(), store_.GetHeap());
  const StoreOpcode opcode = bytes.Empty() ? StoreOpcode::kPing : in.Get<StoreOpcode>();
  StoreRequest request{bytes, channel, in};
  if (MustWait(opcode, request)) return kOk;
  const ResultCode result = Route(opcode, request);
  if (result == kPending) peers_.HoldForUnknownMaster(request);
  return result;
}

/// The waits that depend on a stamp in the request are left to its handler.
bool StoreMasterNode::MustWait(StoreOpcode opcode, const StoreRequest& request) {
  using enum StoreOpcode;
  switch (opcode) {
    case kHello:
    case kHelloAnswer:
    case kGoodbye:
      return false;
    case kPut:
    case kCommit:
    case kReset:
    case kPeerReset:
    case kSave:
    case kLoad:
      return peers_.HoldWhileMeeting(request) || peers_.HoldForRollbacks(request);
    case kGetOldest:
    case kGetVersionRecord:
    case kGetTimestamps:
      return peers_.HoldWhileMeeting(request) || peers_.HoldReader(request);
    default:
      return peers_.HoldWhileMeeting(request);
  }
}

ResultCode StoreMasterNode::Route(StoreOpcode opcode, StoreRequest& request) {
  using enum StoreOpcode;
  // clang-format off
  switch (opcode) {
    case kPing: return simple_.HandlePing(request);
    case kGetLatest: return simple_.HandleGetLatest(request);
    case kSnapshotLatest: return simple_.HandleSnapshotLatest(request);
    case kLastSimple: return simple_.HandleLastSimple(request);
    case kPutSimple: return simple_.HandlePutSimple(request);
    case kCommitSimple: return simple_.HandleCommitSimple(request);
    case kTranslateKeys: return simple_.HandleTranslateKeys(request);
    case kCreateKeysList: return simple_.HandleCreateKeysList(request);
    case kGetIdentity: return simple_.HandleGetIdentity(request);
    case kAddObserver: return simple_.HandleAddObserver(request);
    case kRemoveObserver: return simple_.HandleRemoveObserver(request);
    case kRemoveChannelObserver: return simple_.HandleRemoveChannelObserver(request);
    case kConnect: return clients_.HandleConnect(request);
    case kDisconnect: return clients_.HandleDisconnect(request);
    case kReleaseValue: return clients_.HandleReleaseValue(request);
    case kReleaseSnapshot: return clients_.HandleReleaseSnapshot(request);
    case kGet: return clients_.HandleGet(request);
    case kPut: return clients_.HandlePut(request);
    case kCommit: return clients_.HandleCommit(request);
    case kSnapshot: return clients_.HandleSnapshot(request);
    case kVersionReport: return clients_.HandleVersionReport(request);
    case kCreateKeys: return clients_.HandleCreateKeys(request);
    case kGetTimestamps: return clients_.HandleGetTimestamps(request);
    case kGetOldest: return clients_.HandleGetOldest(request);
    case kGetVersionRecord: return clients_.HandleGetVersionRecord(request);
    case kSave: return clients_.HandleSave(request);
    case kLoad: return clients_.HandleLoad(request);
    case kBarrier: return replication_.HandleBarrier(request);
    case kReset: return replication_.HandleReset(request);
    case kHello: return replication_.HandleHello(request);
    case kHelloAnswer: return replication_.HandleHelloAnswer(request);
    case kGoodbye: return replication_.HandleGoodbye(request);
    case kPeerMasters: return replication_.HandlePeerMasters(request);
    case kMastersUpdate: return replication_.HandleMastersUpdate(request);
    case kReplicatedPut: return replication_.HandleReplicatedPut(request);
    case kReplicatedCommit: return replication_.HandleReplicatedCommit(request);
    case kPeerReset: return replication_.HandlePeerReset(request);
    case kSetPersistent: return replication_.HandleSetPersistent(request);
    case kRollback: return replication_.HandleRollback(request);
    default: return kFail;
  }
  // clang-format on
}

}  // namespace QZ
