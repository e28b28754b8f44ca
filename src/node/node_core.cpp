#include "node/node_core.h"

#include <utility>

#include "node/context_impl.h"
#include "node/monitor_recorder.h"

namespace QZ {

NodeCore::NodeCore(std::string name, const NodeSettings& settings, bool holdHypervisorMessages)
    : name_(std::move(name)),
      settings_(settings.GetValues()),
      engine_(Engine::Create({.name = name_, .holdHypervisorMessages = holdHypervisorMessages})),
      identifier_(settings_.identifier) {}

Client NodeCore::FindPeer(const ChannelId& channel) const {
  const Client peer = engine_->FindClient(channel.GetClientId());
  return GetChannelId(peer) == channel ? peer : Client();
}

std::string NodeCore::GetIdentifier() const {
  const std::lock_guard lock(identifierMutex_);
  return identifier_;
}

void NodeCore::SetIdentifier(std::string identifier) {
  const std::lock_guard lock(identifierMutex_);
  identifier_ = std::move(identifier);
}

void NodeCore::SetContext(ContextImpl& context) {
  context_ = &context;
  contextOwner_ = context.shared_from_this();
}

bool NodeCore::ExpectsHypervisor() const {
  const ContextImpl* context = GetContext();
  return context == nullptr || !context->NoHypervisor();
}

void NodeCore::SetRecorder(std::shared_ptr<MonitorRecorder> recorder) {
  engine_->SetRecorder(recorder);
  recorder_ = std::move(recorder);
}

void NodeCore::StartMonitoring() const {
  if (recorder_) recorder_->Connect();
}

void NodeCore::Monitor(std::string_view event, ResultCode result) const {
  if (recorder_ && recorder_->IsActive()) recorder_->RecordEvent(event, result);
}

}  // namespace QZ
