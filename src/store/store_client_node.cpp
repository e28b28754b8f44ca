/*
 * Runs a client's link to the master it selected. `Open` picks the master, starts the node and
 * waits for a session; after that `Send`, `Perform` and `Ask` carry requests from other threads.
 * What the master sends outside of `Ask` goes through `OnBinary`, which sets up the session,
 * mirrors the master table or passes on a reset. `session_` is written once, before `connected_`,
 * and can then be read without a lock.
 */
#include "store/store_client_node.h"

#include <qz/node/private_services.h>

#include "node/callback_results.h"
#include "node/context_impl.h"
#include "system/shared_memory_heap.h"

namespace QZ {

StoreClientNode::StoreClientNode(std::string_view store, bool replicated, MasterTable& masters,
                                 std::function<void()> onReset)
    : LibraryNode(std::string(replicated ? kReplicatedClientPrefix : kDistantClientPrefix).append(store)),
      poolName_(std::string(kStoreMasterPrefix).append(store)),
      replicated_(replicated),
      masters_(masters),
      onReset_(std::move(onReset)) {}

bool StoreClientNode::Open(ContextImpl& context, const Criterion& criterion, int timeoutMs) {
  NodePool pool;
  // The master is selected before the node starts, because `OnBinary` compares senders with
  // `master_`.
  if (failed(GetImpl().Connect(poolName_, pool)) || failed(pool.Select(master_, criterion)) ||
      failed(Start(context)))
    return false;
  // Done before the session is requested, so that changes of masters are not missed once it is
  // open.
  Subscribe(master_, kAddMastersEvent);

  const std::optional<Binary> request = StoreWriter(StoreOpcode::kConnect).Finish();
  // The end of the wait does not show that the answer was accepted; `connected_` does, as
  // `OnConnected` sets it last.
  if (!request || failed(SendBinaryAndWait(master_, *request, {.timeout = timeoutMs})) || !connected_)
    return false;
  // Prepared now and sent when the connection ends, so the master can tell which slot is free. The
  // slot is known only once the session is open.
  const std::optional<Binary> farewell =
      StoreWriter(StoreOpcode::kDisconnect).Align(4).Put(session_.slot).Finish();
  return farewell && succeeded(SendBinaryOnDisconnection(master_, *farewell));
}

ResultCode StoreClientNode::Send(StoreWriter& message) {
  const std::optional<Binary> bytes = message.Finish();
  return bytes ? SendBinary(master_, *bytes) : kOutOfMemory;
}

ResultCode StoreClientNode::Perform(StoreWriter& request, const std::function<void()>& meanwhile) {
  const std::optional<Binary> bytes = request.Finish();
  if (!bytes) return kOutOfMemory;
  NodeImpl& impl = GetImpl();
  // The node's own thread has to handle the answer, so waiting on it would never end.
  if (impl.CheckComputeThread("SendBinaryAndWait")) return kFail;
  const auto done = std::make_shared<SignalerData>();
  // Its end says whether the request was given up before it could leave; a request that had left and that
  // ended with the link to the master, or with this node, ended without the master's word.
  const auto handle = [this](const Message& answer, Channel& channel) { return OnBinary(answer, channel); };
  const bool ended = succeeded(impl.SendRequestAndWait(new CallbackResults(impl, handle, done), *done,
                                                       master_, *bytes, {}, meanwhile));
  return ended && master_.GetStatus() == Status::kConnected && !IsStopped() ? kOk : kFail;
}

ResultCode StoreClientNode::Ask(StoreWriter& request, const AnswerReader& read) {
  const std::optional<Binary> bytes = request.Finish();
  if (!bytes) return kOutOfMemory;
  Binary answer;
  PrivateServices::CallAndWait(*this, master_, *bytes, [&answer](const Message& message, Channel&) {
    // Only the first answer is kept, for the calling thread to decode after the wait.
    if (answer.Empty()) answer = message;
    return kOk;
  });

  BinaryReader source(std::move(answer));
  StoreReader in(source, masters_, session_.heap);
  // Without an answer there is nothing to skip, so the reader fails here and `read` is not run.
  in.Skip(sizeof(StoreOpcode));
  const ResultCode result = in ? read(in) : kFail;
  // Tested again because `read` may have run past the end of the answer; that failure outranks its
  // result.
  return in ? result : in.GetResult();
}

ResultCode StoreClientNode::OnBinary(const Binary& bytes, Channel& channel) {
  if (!(channel.GetId() == master_)) return kNothingDone;
  BinaryReader source(bytes);
  StoreReader in(source, masters_, session_.heap);
  switch (in.Get<StoreOpcode>()) {
    case StoreOpcode::kConnect:
      // A second answer is ignored, since other threads may already hold the reference from
      // `GetSession`.
      return connected_ ? kNothingDone : OnConnected(source);
    case StoreOpcode::kHelloAnswer:
    case StoreOpcode::kMastersUpdate:
      ReadMasters(in);
      break;
    case StoreOpcode::kReset:
      onReset_();
      // Comes after the callback, so that segments emptied by values it lets go can be released
      // too.
      if (session_.heap) session_.heap->ReleaseEmptySegments();
      break;
    default:
      break;
  }
  return in.GetResult();
}

ResultCode StoreClientNode::OnConnected(BinaryReader& source) {
  // Filled locally and moved over at the end, so an answer that breaks off leaves `session_` as it
  // was.
  Session session;
  StoreReader in(source, masters_, session.heap);
  session.slot = in.Get<std::uint32_t>();
  if (const auto seed = in.Get<std::uint32_t>(); seed == 0) {
    // A zero seed means no shared heap. The value in this place is read only to reach the master
    // table behind it.
    in.Value();
  } else {
    session.heap =
        SharedMemoryHeap::Open(static_cast<std::uint32_t>(GetImpl().GetContext()->GetHypervisorPort()), seed);
    // The version record is read through a copy, so a failure to reach shared memory does not fail
    // `in`, which steps over the same bytes itself.
    BinaryReader attempt = source;
    session.versionRecord = StoreReader(attempt, masters_, session.heap).Value(ValueForm::kByReference);
    in.SkipReference();
    if (!session.versionRecord && replicated_) return kFail;
    // A client that is not replicated can do without shared memory: it drops the heap and has its
    // values sent inline.
    if (!session.versionRecord) session.heap = nullptr;
  }
  ReadMasters(in);
  if (!in) return in.GetResult();
  session_ = std::move(session);
  connected_ = true;
  return kOk;
}

void StoreClientNode::ReadMasters(StoreReader& in) {
  const MasterEntries entries = in.Masters();
  const KeySpaces keySpaces = in.KeySpaceMap();
  // Both parts are read before the table is touched, so a cut message changes nothing.
  if (in) masters_.Mirror(entries, keySpaces);
}

}  // namespace QZ
