/*
 * Forwards calls to the internals behind a node, a context, an identifier, a binary or a trace.
 * `partsOf` reaches the part of a node that does the work, and calls on a context go to its
 * implementation. The two request calls do more: they wrap the answer callback in a
 * `CallbackResults`, and `CallAndWait` adds its own checks and a signaler to wait on.
 */
#include <utility>

#include <qz/log/log.h>
#include <qz/node/multiplexer.h>
#include <qz/node/private_services.h>

#include "node/callback_results.h"
#include "node/context_impl.h"
#include "node/node_id_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

NodeParts& partsOf(const Node& node) { return NodeImpl::Of(node).GetParts(); }

}  // namespace

std::unique_ptr<Context> PrivateServices::CreateNoHypervisorContext() {
  return std::make_unique<Context>(CreateNoHypervisorContextImpl());
}

std::string PrivateServices::GetUrl(const Node& node, ConnectionType type) {
  return partsOf(node).listeners.GetUrl(type);
}

ResultCode PrivateServices::ConnectNode(Node& node, StringView url, NodeId& id) {
  return partsOf(node).selections.ConnectNode(url, id);
}

ResultCode PrivateServices::Call(Node& node, const NodeId& target, const Binary& request,
                                 AnswerCallback onAnswer, const SendOptions& options) {
  // No signaler is passed, unlike in `CallAndWait`: the code returned is that of the send, and the
  // answer reaches `onAnswer` separately.
  return Multiplexer(new CallbackResults(NodeImpl::Of(node), std::move(onAnswer)))
      .SendBinary(target, request, options);
}

ResultCode PrivateServices::CallAndWait(Node& node, const NodeId& target, const Binary& request,
                                        AnswerCallback onAnswer, const SendOptions& options) {
  NodeImpl& impl = NodeImpl::Of(node);
  // Waiting is not offered together with an interruption; such options are refused before anything
  // is created or sent.
  if (options.interruption != Interruption::none) return kInvalidArgument;
  if (impl.CheckComputeThread("CallAndWait")) return kFail;
  // Shared, so that the `CallbackResults` can hold the signaler beyond this frame, while the
  // sender only borrows it by reference.
  const auto done = std::make_shared<SignalerData>();
  return impl.SendRequestAndWait(new CallbackResults(impl, std::move(onAnswer), done), *done, target, request,
                                 options);
}

std::uint64_t PrivateServices::PushDelayedCallback(Node& node, std::function<void()> callback,
                                                   double delayInSeconds) {
  // The number returned is the `id` that `ClearDelayedCallback` takes.
  return partsOf(node).callbacks.ScheduleCallback(std::move(callback), delayInSeconds);
}

void PrivateServices::ClearDelayedCallback(Node& node, std::uint64_t id) {
  partsOf(node).callbacks.ClearDelayedCallback(id);
}

// Differs from `DeclareUsage` in the last argument alone: 1 here, 0 there.
void PrivateServices::AddUsage(Node& node, StringView usage) { partsOf(node).link.ReportUsage(usage, 1); }

void PrivateServices::DeclareUsage(Node& node, StringView usage) { partsOf(node).link.ReportUsage(usage, 0); }

bool PrivateServices::IsUsageEnabled(Node& node) { return partsOf(node).link.IsUsageEnabled(); }

void PrivateServices::Monitor(Node& node, StringView event, ResultCode result) {
  partsOf(node).core.Monitor(event, result);
}

bool PrivateServices::IsMonitorEnabled(Node& node) { return NodeImpl::Of(node).GetEngine().IsMonitoring(); }

void PrivateServices::PublishError(Node& node, StringView message, StringView category) {
  partsOf(node).errors.PublishErrorWithCategory(message, category);
}

void PrivateServices::PublishError(const Context& context, StringView message, StringView category) {
  context.GetImpl()->PublishError(message, category);
}

// A visitor that returns false is taken on to the next client; `PeerRecords::FindImpostorsOf`
// builds its list that way.
void PrivateServices::VisitClients(Node& node, const std::function<bool(const Client&)>& visitor) {
  NodeImpl::Of(node).GetEngine().GetClients().VisitClients(visitor);
}

// The caller becomes a co-owner, so the implementation stays alive for as long as the pointer is
// held.
std::shared_ptr<ContextImpl> PrivateServices::GetContextImpl(const Context& context) {
  return context.GetImpl();
}

std::size_t PrivateServices::GetNumProcesses(const Context& context) {
  return context.GetImpl()->GetProcessRegistry().Count();
}

void PrivateServices::OnBinarySent(const Context& context, BinarySentObserver observer) {
  context.GetImpl()->SetBinarySentObserver(std::move(observer));
}

void PrivateServices::SetHttpClient(const Context& context, HttpGetter getter) {
  context.GetImpl()->SetHttpGetter(std::move(getter));
}

// There is no refusal to report: the callback is set whatever the state of the id, hence the
// constant kOk.
ResultCode PrivateServices::OnStatusChangeForEcmascript(NodeId& id, NodeId::StatusCallback callback) {
  id.GetImpl()->SetCallbackUnconditionally(std::move(callback));
  return kOk;
}

Binary PrivateServices::CreateSlicedBinary(std::vector<Binary> pieces) { return Binary(std::move(pieces)); }

std::uint64_t PrivateServices::GetReceptionSize(const Binary& bytes) { return bytes.GetReceptionSize(); }

TraceContext PrivateServices::CreateTraceContext(const TraceId& id, bool verbose) { return {id, verbose}; }

const char* PrivateServices::GetData(const TraceContext& trace) { return trace.GetData(); }

bool PrivateServices::GetVerboseMode(const TraceContext& trace) { return trace.GetVerboseMode(); }

// Ends logging through `Log` itself, so the effect is not limited to one node or context.
void PrivateServices::DisableLogger() { Log::Finish(); }

}  // namespace QZ
