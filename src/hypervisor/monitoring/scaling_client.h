#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qz/core/json/jostream.h>

#include "hypervisor/error_history.h"
#include "hypervisor/monitoring/program_client.h"

namespace QZ {

/// Where the vertex of a scaling program is.
enum class ProgramPlace { kNowhere, kHere, kDistant };

/// Talks to one scaling program, and keeps what operators want to know of it: its requests for machines, its
/// errors, and whether it has been told to stop.
class ClientToElasticScalabilityNode final : public ProgramClient {
 public:
  static constexpr size_t kMaxHistorySize = 100;

  ClientToElasticScalabilityNode(std::string name, Engine& hypervisor);
  ~ClientToElasticScalabilityNode() override;

  /// True once in each period, and never while the program is stopped.
  bool IsLoadReportDue(double now, double period);

  // The last "-start" or "-stop". It spreads through the grid as "dorurOp", and the latest wins.
  void RecordCommand(bool stop);
  void WriteLastCommand(JSON::JOStream& out) const;
  /// True when the message's command has been adopted.
  bool MergeLastCommand(const JSON::JIStream& message);

  /// Answers a "-status", once the program has said how it is. `count` is the size of the group.
  void AnswerStatus(const Channel& requester, int32_t count, ProgramPlace place);
  /// Keeps an error of the program for the next status answer.
  void PublishError(const std::string& text);
  /// Adds the history under `name`, and "scalabilityStatus".
  void WriteStatus(StringView name, JSON::JOStream& out) const;

 private:
  struct Command {
    double time;
    bool stop;
  };

  struct ScalingRequest {
    enum class Result { kOpen, kSucceeded, kFailed };

    double requestTime;
    std::string vmInstanceId;
    int32_t diff;
    double responseTime = 0;
    Result result = Result::kOpen;
    std::string message{};
  };

  void OnProgramMessage(const JSON::JIStream& message, StringView text) override;
  void AddRequest(const JSON::JIStream& message);
  void SettleNewestRequest(ScalingRequest::Result result, double time, std::string message);
  /// Completes `answer` with the errors so far, which are then forgotten, and gives it to those who wait.
  void FinishStatus(JSON::JOStream answer, bool expBackoff);

  void SetLastCommand(Command command);
  bool IsStoppedByCommand() const;
  const char* DescribeState() const { return IsStoppedByCommand() ? "stopped" : "running"; }

  double lastReportTime_;

  mutable std::mutex mutex_;  ///< Guards what follows, which the node's own thread uses too.
  std::optional<Command> lastCommand_;
  /// Newest first.
  std::deque<ScalingRequest> history_;
  ErrorHistory errors_;
  std::vector<Channel> statusRequesters_;
  int32_t hypervisorCount_ = 0;
};

}  // namespace QZ
