#include "node/node_impl.h"

#include <system_error>
#include <utility>

#include <qz/core/environment.h>
#include <qz/engine/signaler_data.h>
#include <qz/node/execute_options.h>
#include <qz/node/multiplexer.h>

#include "engine/outputs.h"
#include "node/call_results.h"
#include "node/context_impl.h"
#include "node/node_parts.h"
#include "platform/thread.h"

namespace QZ {

NodeImpl::NodeImpl(std::string name, const NodeSettings& settings, bool holdHypervisorMessages)
    : leasesEnded_(std::make_shared<SignalerData>()),
      firstLease_(this, [ended = leasesEnded_](NodeImpl*) { ended->Signal(0); }),
      leases_(firstLease_),
      parts_(std::make_unique<NodeParts>(std::move(name), settings, holdHypervisorMessages, leases_)),
      engine_(parts_->core.GetEngine()) {}

NodeImpl::~NodeImpl() {
  Stop();
  JoinThreads();
  if (ContextImpl* context = GetContext()) context->GetStartedNodes().RemoveStartedNode(*this);

  // Nobody has handled "close" if the node never ran, or its owner stopped pumping. The user's part of the
  // node is gone by now, so it is not told.
  for (const auto& pool : parts_->selections.GetPools()) pool->Clear(false);
  engine_.Stop();
  engine_.GetClients().CloseAll();

  firstLease_.reset();
  leasesEnded_->Wait();
  delete spareCall_.exchange(nullptr);
}

ResultCode NodeImpl::Start(ContextImpl& context, Dispatching dispatching, const NodesLauncher* launcher) {
  if (parts_->core.IsStarted()) return kNothingDone;
  if (const ResultCode result = parts_->registration.ConnectToHypervisor(context); failed(result))
    return result;

  const std::string& name = parts_->core.GetName();
  EngineHandler& handler = parts_->dispatcher;
  const std::lock_guard lock(threadMutex_);
  context.GetStartedNodes().RegisterStartedNode(*this, launcher);
  startedWithoutLauncher_ = launcher == nullptr;
  engine_.StartComputeThread(dispatching == Dispatching::kOwnThread ? &handler : nullptr, name.c_str());
  ioThread_ = std::thread([this, &handler, observer = context.GetBinarySentObserver()] {
    ioThreadId_ = std::this_thread::get_id();
    engine_.Run(handler, observer);
    ioThreadId_ = std::thread::id();
  });
  // Its suffix tells it from the compute thread, which has the name alone.
  Platform::nameThread(ioThread_, name, " I/O");
  return kOk;
}

ResultCode NodeImpl::Stop() { return parts_->link.SignOff(); }

bool NodeImpl::IsStopped() const { return engine_.IsStopped(); }

Node* NodeImpl::Join() {
  const bool isOwnThread =
      ioThreadId_ == std::this_thread::get_id() || (parts_->core.IsStarted() && engine_.IsEngineThread());
  if (isOwnThread) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  JoinThreads();
  return GetNode();
}

void NodeImpl::JoinThreads() {
  const std::lock_guard lock(threadMutex_);
  if (ioThread_.joinable()) ioThread_.join();
  if (startedWithoutLauncher_) GetContext()->GetStartedNodes().RemoveStartedNode(*this);
}

ResultCode NodeImpl::Connect(std::string_view poolName, NodePool& pool) {
  std::shared_ptr<NodePoolImpl> found = parts_->selections.GetOrCreatePool(poolName);
  if (!found) return kFail;
  pool = NodePool(std::move(found));
  return kOk;
}

Client NodeImpl::EnsureHypervisorLink() { return parts_->registration.EnsureHypervisorLink(); }

ResultCode NodeImpl::SendToHypervisor(const Message& message) const { return parts_->link.Send(message); }

void NodeImpl::PublishError(std::string_view text) const { parts_->errors.PublishError(text); }

void NodeImpl::PublishErrorSilently(std::string_view text) const {
  parts_->errors.PublishErrorSilently(text);
}

bool NodeImpl::CheckComputeThread(std::string_view operation) const {
  if (!engine_.IsEngineThread()) return false;
  if (GetContext() != nullptr && !IsStopped()) {
    PublishError("should not use " + std::string(operation) + " inside the Compute thread");
  }
  return true;
}

ResultCode NodeImpl::WaitForSignal(SignalerData& signal, int timeoutMs) {
  return engine_.WaitAndDispatch(parts_->dispatcher, signal, kOk, timeoutMs);
}

ResultCode NodeImpl::SendRequestAndWait(Results* results, SignalerData& done, const NodeId& target,
                                        const Binary& payload, const SendOptions& options,
                                        const std::function<void()>& meanwhile) {
  const std::shared_ptr<NodeImpl> lease = Lease();
  ResultCode sent = kOk;
  {
    const Outputs::FlushScope flush(engine_.GetOutputs(), Outputs::FlushScope::Kind::kBeforeWaiting);
    sent = Multiplexer(results).SendBinary(target, payload, {.traceContext = options.traceContext});
  }
  if (failed(sent)) return sent;
  if (meanwhile) meanwhile();
  const ResultCode waited = WaitForSignal(done, options.timeout);
  // The end of a request that was dropped before it could leave says so.
  return waited == kOk && done.GetValue() == kFail ? kFail : waited;
}

CallResults* NodeImpl::TakeCallResults(Node& node) {
  CallResults* results = spareCall_.exchange(nullptr, std::memory_order_acquire);
  if (results == nullptr) results = new CallResults(*this, node);
  results->Begin();
  return results;
}

void NodeImpl::KeepCallResults(CallResults* results) {
  delete spareCall_.exchange(results, std::memory_order_acq_rel);
}

ResultCode NodeImpl::Execute(const std::string& commandLine, const ExecuteOptions& options) {
  const std::shared_ptr<NodeImpl> lease = Lease();
  if (!lease || IsStopped() || !parts_->core.IsStarted()) return kFail;

  LaunchResult launch{.message = "can't execute ''", .pid = -1, .rc = kExitNotStarted};
  if (!commandLine.empty()) {
    launch = GetContext()->Execute({.commandLine = commandLine,
                                    .redirectFile = options.GetRedirectOutput(),
                                    .flags = static_cast<std::uint32_t>(options.GetPolicy()),
                                    .priority = static_cast<std::uint32_t>(options.GetPriority()),
                                    .environment = options.GetEnvironment(),
                                    .pidOut = options.GetPidOut(),
                                    .tracer = launchTracer()});
  }
  if (launch.message.empty() && launch.rc == kExitNotStarted) {
    launch.message = describeUnstartedProgram(commandLine, launch.startError);
  }
  if (!launch.message.empty()) PublishError(launch.message);

  const ResultCode result = launch.message.empty() ? kOk : kFail;
  if (int* exitCode = options.GetExitCodeOut()) *exitCode = launch.rc;
  parts_->core.Monitor("Execute: " + commandLine, result);
  return result;
}

Node* NodeImpl::GetNode() const { return parts_->core.GetNode(); }

ContextImpl* NodeImpl::GetContext() const { return parts_->core.GetContext(); }

}  // namespace QZ
