#include "hypervisor/monitoring/scaling_client.h"

#include <utility>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>

#include "hypervisor/hypervisor_core.h"

namespace QZ {
namespace {

constexpr std::string_view kLastCommandMember = "dorurOp";
constexpr std::string_view kUnresponsive = "Failed to send message to ElasticScalability";
/// In an error of the program: the service controller has failed its last request.
constexpr std::string_view kControllerFailure = "Java return code is";

JSON::JOStream makeErrorStatus(std::string_view message) {
  JSON::JOStream answer;
  answer.Add("status", "error").Add("message", message);
  return answer;
}

void blameController(JSON::JOStream& answer, bool expBackoff) {
  answer.Add("type", "Service controller");
  if (expBackoff) answer.Add("expBackoff", true);
}

/// Adds "type", the culprit of the errors that `answer` lists.
void classifyErrors(JSON::JOStream& answer) {
  const std::string text = answer.ToString();
  const auto mentions = [&](std::string_view words) { return text.find(words) != std::string::npos; };
  if (mentions("Terminate VEVeduvavAriredazivo")) {
    answer.Add("type", "VKT function unresponsive");
  } else if (mentions("Too many failed attempts")) {
    blameController(answer, /*expBackoff=*/true);
  } else if (mentions(kControllerFailure)) {
    blameController(answer, /*expBackoff=*/false);
  } else {
    answer.Add("type", "VKT function");
  }
}

}  // namespace

ClientToElasticScalabilityNode::ClientToElasticScalabilityNode(std::string name, Engine& hypervisor)
    : ProgramClient(std::move(name), hypervisor), lastReportTime_(getCurrentTime()) {}

ClientToElasticScalabilityNode::~ClientToElasticScalabilityNode() { StopAndJoin(); }

bool ClientToElasticScalabilityNode::IsLoadReportDue(double now, double period) {
  if (IsStoppedByCommand() || now - lastReportTime_ <= period) return false;
  lastReportTime_ = now;
  return true;
}

// Commands.

void ClientToElasticScalabilityNode::RecordCommand(bool stop) { SetLastCommand({getCurrentTime(), stop}); }

void ClientToElasticScalabilityNode::WriteLastCommand(JSON::JOStream& out) const {
  const std::lock_guard lock(mutex_);
  if (!lastCommand_) return;
  out.Add(kLastCommandMember,
          JSON::JOStream().Add("time", lastCommand_->time).Add("action", lastCommand_->stop ? 1 : 0));
}

bool ClientToElasticScalabilityNode::MergeLastCommand(const JSON::JIStream& message) {
  if (!message.Exist(kLastCommandMember)) return false;
  const JSON::JIStream object = message.ReadObject(kLastCommandMember);
  const Command theirs{object.ReadDouble("time"), object.ReadInt32("action") != 0};
  if (const std::lock_guard lock(mutex_); lastCommand_ && theirs.time <= lastCommand_->time) return false;
  SetLastCommand(theirs);
  return true;
}

void ClientToElasticScalabilityNode::SetLastCommand(Command command) {
  // A restart takes effect in the next supervision pass.
  if (IsStoppedByCommand() && !command.stop) lastReportTime_ = 0;
  const std::lock_guard lock(mutex_);
  lastCommand_ = command;
}

bool ClientToElasticScalabilityNode::IsStoppedByCommand() const {
  const std::lock_guard lock(mutex_);
  return lastCommand_ && lastCommand_->stop;
}

// Status.

void ClientToElasticScalabilityNode::AnswerStatus(const Channel& requester, int32_t count,
                                                  ProgramPlace place) {
  const auto answerAtOnce = [&](JSON::JOStream answer) {
    requester.AnswerText(answer.Add("count", count).ToMessage());
  };
  if (IsStoppedByCommand()) return answerAtOnce(JSON::JOStream().Add("status", "stopped"));
  if (!IsConnected()) {
    return answerAtOnce(makeErrorStatus(
        place == ProgramPlace::kDistant ? "ElasticScalability process is not running here"
                                        : "ElasticScalability process is not connected to its Hypervisor"));
  }

  {
    const std::lock_guard lock(mutex_);
    std::erase_if(statusRequesters_, [](const Channel& old) { return old.GetStatus() == Status::kClosed; });
    statusRequesters_.push_back(requester);
    hypervisorCount_ = count;
  }
  if (!SendToProgram(makeMessage("status?"))) {
    FinishStatus(makeErrorStatus(kUnresponsive), /*expBackoff=*/false);
  }
}

void ClientToElasticScalabilityNode::FinishStatus(JSON::JOStream answer, bool expBackoff) {
  std::unique_lock lock(mutex_);
  const std::vector<Channel> requesters = std::exchange(statusRequesters_, {});
  if (requesters.empty()) return;
  if (!errors_.Empty()) {
    uint64_t cursor = 0;
    errors_.Write(answer, cursor);
    errors_.Clear();
    classifyErrors(answer);
  }
  answer.Add("count", hypervisorCount_);
  lock.unlock();

  if (expBackoff) blameController(answer, expBackoff);
  for (const Channel& requester : requesters) requester.AnswerText(answer.ToMessage());
}

void ClientToElasticScalabilityNode::PublishError(const std::string& text) {
  if (text.find(kControllerFailure) != std::string::npos) {
    SettleNewestRequest(ScalingRequest::Result::kFailed, getCurrentTime(), text);
  }
  const std::lock_guard lock(mutex_);
  errors_.Add(text);
}

void ClientToElasticScalabilityNode::WriteStatus(StringView name, JSON::JOStream& out) const {
  out.Add("scalabilityStatus", DescribeState());
  std::vector<JSON::JOStream> entries;
  const std::lock_guard lock(mutex_);
  for (const ScalingRequest& request : history_) {
    JSON::JOStream& entry = entries.emplace_back();
    entry.Add("requestTime", request.requestTime)
        .Add("diff", request.diff)
        .Add("vmInstanceId", request.vmInstanceId)
        .Add("responseTime", request.responseTime)
        .Add("message", request.message);
    if (request.result == ScalingRequest::Result::kSucceeded) entry.Add("result", "Succeeded at ");
    if (request.result == ScalingRequest::Result::kFailed) entry.Add("result", "Failed at ");
  }
  out.Add(name, entries);
}

// The program's messages.

void ClientToElasticScalabilityNode::OnProgramMessage(const JSON::JIStream& message, StringView text) {
  const std::string_view name = message.ReadStringView("_");
  if (name == "elasticScalabilityAnswer") {
    FinishStatus(message.ReadBoolean("responsive")
                     ? JSON::JOStream().Add("responsive", true).Add("status", DescribeState())
                     : makeErrorStatus(kUnresponsive),
                 message.ReadBoolean("expBackoff"));
  } else if (name == "requestScalability") {
    AddRequest(message);
  } else if (name == "infoScalability") {
    SettleNewestRequest(ScalingRequest::Result::kSucceeded, message.ReadDouble("responseTime"), {});
  } else if (name == "freezeHypervisor" || name == "publishError") {
    PostToHypervisor(text);
  }
}

void ClientToElasticScalabilityNode::AddRequest(const JSON::JIStream& message) {
  const std::lock_guard lock(mutex_);
  history_.push_front({.requestTime = message.ReadDouble("requestTime"),
                       .vmInstanceId = message.ReadStdString("vmInstanceId"),
                       .diff = message.ReadInt32("diff")});
  if (history_.size() > kMaxHistorySize) history_.pop_back();
}

void ClientToElasticScalabilityNode::SettleNewestRequest(ScalingRequest::Result result, double time,
                                                         std::string message) {
  const std::lock_guard lock(mutex_);
  if (history_.empty()) return;
  ScalingRequest& newest = history_.front();
  newest.result = result;
  newest.responseTime = time;
  newest.message = std::move(message);
}

}  // namespace QZ
