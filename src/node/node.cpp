#include <qz/node/execute_options.h>
#include <qz/node/multiplexer.h>
#include <qz/node/node.h>
#include <qz/node/signaler.h>

#include "node/call_results.h"
#include "node/hypervisor_queries.h"
#include "node/node_id_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

ResultCode send(const NodeImpl& node, const NodeId& target, std::uint64_t header, const Binary& payload,
                const TraceContext& trace) {
  return target.GetImpl()->Send(header, payload, &node.GetEngine(), trace) ? kOk : kFail;
}

ResultCode sendAndWait(Node& node, std::string_view operation, const NodeId& target, const Binary& payload,
                       const SendOptions& options) {
  NodeImpl& impl = NodeImpl::Of(node);
  if (options.interruption != Interruption::none) return kInvalidArgument;
  if (impl.CheckComputeThread(operation)) return kFail;
  const std::shared_ptr<NodeImpl> lease = impl.Lease();
  CallResults* results = impl.TakeCallResults(node);
  const ResultCode result = impl.SendRequestAndWait(results, results->GetDone(), target, payload, options);
  if (results->EndWait()) {
    if (lease) {
      impl.KeepCallResults(results);
    } else {
      delete results;
    }
  }
  return result;
}

ResultCode emitAndWait(Node& node, std::string_view operation, const Message& topic, const Binary& payload,
                       const EmitOptions& options) {
  const std::shared_ptr<NodeImpl> impl = NodeImpl::Of(node).Lease();
  if (!impl || impl->CheckComputeThread(operation)) return kFail;
  const auto done = std::make_shared<SignalerData>();
  const ResultCode emitted = Multiplexer(new Signaler(node, done)).EmitBinary(topic, payload, options);
  return emitted == kOk ? impl->WaitForSignal(*done) : emitted;
}

}  // namespace

Node::Node(StringView name, const NodeSettings& settings) : Node(*new NodeImpl(name, settings)) {
  if (isReservedName(name)) Stop();
}

Node::Node(NodeImpl& impl) : impl_(&impl) { impl.GetParts().core.SetNode(*this); }

Node::~Node() = default;

// Handlers.

ResultCode Node::OnBinary(const Binary&, Channel&) { return kNotImplemented; }
ResultCode Node::OnText(const ZRTUnicodeString&, Channel&) { return kNotImplemented; }
ResultCode Node::OnText(const StringView& text, Channel& channel) {
  return OnText(text.ToUnicode(), channel);
}
void Node::OnHypervisorConnect() {}
void Node::OnHypervisorDisconnect() {}
void Node::OnHypervisorStopping(const StoppingInfos&) { Stop(); }
ResultCode Node::OnNodeConnect(const ChannelId&, const ChannelInfos&) { return kNotImplemented; }
void Node::OnNodeDisconnect(const ChannelId&) {}
void Node::OnNodeStopping(const ChannelId&, const StoppingInfos&) {}
bool Node::OnSubscribe(const StringView&) { return true; }
void Node::OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached&) {}

// Finding peers.

ResultCode Node::Connect(StringView poolName, NodePool& pool) {
  return isReservedName(poolName) ? kFail : impl_->Connect(poolName, pool);
}

ResultCode Node::SelectMyself(NodeId& id, const SelectOptions& options) {
  NodeParts& parts = impl_->GetParts();
  if (!parts.core.ExpectsHypervisor()) {
    return parts.selections.ConnectNode(parts.listeners.GetUrl(ConnectionType::kInProcess), id);
  }
  NodePool pool;
  impl_->Connect(parts.core.GetName(), pool);
  return pool.Select(id, {CriterionImpl(SelectionPolicy::kMyself).ToCriterion(), options.channelInfos,
                          options.traceContext});
}

ResultCode Node::SelectMyself(NodeId& id, const ChannelInfos& onBehalfOf) {
  return SelectMyself(id, SelectOptions{.channelInfos = onBehalfOf});
}

ResultCode Node::GetNodeId(const ChannelId& peer, NodeId& id) {
  return impl_->GetParts().selections.GetNodeId(peer, id);
}

NodeUid Node::GetPeerUid(const ChannelId& peer) const {
  return impl_->GetParts().core.FindPeer(peer).GetPeerUid().value_or(NodeUid::undefined);
}

// Sending.

ResultCode Node::SendBinary(const NodeId& target, const Binary& bytes, const SendOptions& options) {
  if (options.timeout >= 0) return kInvalidArgument;
  if (options.interruption != Interruption::none) {
    return Multiplexer(new Signaler(*this, nullptr)).SendBinary(target, bytes, options);
  }
  return send(*impl_, target, HeaderWord::Make(bytes.IsBinary()), bytes, options.traceContext);
}

ResultCode Node::SendText(const NodeId& target, const Message& text, const SendOptions& options) {
  return SendBinary(target, text, options);
}

ResultCode Node::SendBinaryAndWait(const NodeId& target, const Binary& bytes, const SendOptions& options) {
  return sendAndWait(*this, "SendBinaryAndWait", target, bytes, options);
}

ResultCode Node::SendTextAndWait(const NodeId& target, const Message& text, const SendOptions& options) {
  return sendAndWait(*this, "SendTextAndWait", target, text, options);
}

ResultCode Node::SendBinaryAndWaitWithTimeout(const NodeId& target, const Binary& bytes, int milliseconds) {
  return SendBinaryAndWait(target, bytes, {.timeout = milliseconds});
}

ResultCode Node::SendTextAndWaitWithTimeout(const NodeId& target, const Message& text, int milliseconds) {
  return SendTextAndWait(target, text, {.timeout = milliseconds});
}

ResultCode Node::SendBinaryWithInterrupt(const NodeId& target, const Binary& bytes,
                                         Interruption& interruption) {
  if (interruption == Interruption::none) return kInvalidArgument;
  return SendBinary(target, bytes, {.interruption = interruption});
}

ResultCode Node::SendTextWithInterrupt(const NodeId& target, const Message& text,
                                       Interruption& interruption) {
  return SendBinaryWithInterrupt(target, text, interruption);
}

ResultCode Node::SendBinaryOnDisconnection(const NodeId& target, const Binary& bytes,
                                           const SendOptions& options) {
  if (options.timeout >= 0) return kInvalidArgument;
  return send(*impl_, target, HeaderWord::Make(bytes.IsBinary(), HeaderType::kOnDisconnection), bytes,
              options.traceContext);
}

ResultCode Node::SendTextOnDisconnection(const NodeId& target, const Message& text,
                                         const SendOptions& options) {
  return SendBinaryOnDisconnection(target, text, options);
}

// Topics.

ResultCode Node::Subscribe(const NodeId& publisher, const Message& topic, const TraceContext& trace) {
  return send(*impl_, publisher, HeaderWord::Make(false, HeaderType::kSubscribe), topic, trace);
}

ResultCode Node::Unsubscribe(const NodeId& publisher, const Message& topic, const TraceContext& trace) {
  return send(*impl_, publisher, HeaderWord::Make(false, HeaderType::kUnsubscribe), topic, trace);
}

ResultCode Node::EmitBinary(const Message& topic, const Binary& bytes, const EmitOptions& options) {
  return impl_->GetEngine().Emit(topic, bytes, options.traceContext);
}

ResultCode Node::EmitText(const Message& topic, const Message& text, const EmitOptions& options) {
  return EmitBinary(topic, text, options);
}

ResultCode Node::EmitBinaryAndWait(const Message& topic, const Binary& bytes, const EmitOptions& options) {
  return emitAndWait(*this, "EmitBinaryAndWait", topic, bytes, options);
}

ResultCode Node::EmitTextAndWait(const Message& topic, const Message& text, const EmitOptions& options) {
  return emitAndWait(*this, "EmitTextAndWait", topic, text, options);
}

// Asking the hypervisor.

int Node::GetNbHypervisors() {
  if (impl_->CheckComputeThread("GetNbHypervisors")) return -1;
  return askHypervisor(*impl_, JSON::JOStream().Add("_", "nbHypervisors")).ReadInt32("answer");
}

bool Node::IsPoolDistant(StringView poolName, std::string& url) {
  const JSON::JIStream answer =
      askHypervisor(*impl_, JSON::JOStream().Add("_", "isPoolDistant").Add("pool", poolName));
  if (!answer.Empty()) url = answer.ReadStdString("url");
  return answer.ReadInt32("answer") == 1;
}

bool Node::IsPoolProvisionable(StringView poolName, const SelectOptions& options) {
  const bool onBehalf = options.channelInfos.GetConnectionInfos() != nullptr;
  if (onBehalf && !impl_->EnsureHypervisorLink().IsWebSocket()) return false;

  JSON::JOStream question;
  question.Add("_", "isPoolProvisionable").Add("pool", poolName);
  options.criterion.GetImpl().Serialize(question);
  return askHypervisor(*impl_, question).ReadInt32("answer") == 1;
}

bool Node::IsPoolSelectable(StringView poolName) { return IsPoolProvisionable(poolName, {}); }

// Running programs.

ResultCode Node::Execute(StringView commandLine) { return Execute(commandLine, ExecuteOptions()); }

ResultCode Node::Execute(StringView commandLine, const ExecuteOptions& options) {
  return impl_->Execute(commandLine, options);
}

ResultCode Node::ExecuteAndWait(StringView commandLine) {
  return ExecuteAndWait(commandLine, ExecuteOptions());
}

ResultCode Node::ExecuteAndWait(StringView commandLine, const ExecuteOptions& options) {
  return impl_->Execute(commandLine, options.Waiting());
}

// The node itself.

ResultCode Node::Stop() { return impl_->Stop(); }
bool Node::IsStopped() const { return impl_->IsStopped(); }
NodeUid Node::GetUid() const { return impl_->GetEngine().GetUid(); }
ZRTUnicodeString Node::GetPoolName() const { return ZRTUnicodeString(impl_->GetParts().core.GetName()); }
ZRTUnicodeString Node::GetIdentifier() const {
  return ZRTUnicodeString(impl_->GetParts().core.GetIdentifier());
}
bool Node::IsComputeThread() const { return impl_->GetEngine().IsComputeThread(); }
bool Node::IsInsideCompute() const { return impl_->GetEngine().IsEngineThread(); }

}  // namespace QZ
