#include "hypervisor/client/requests.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/engine/stop_options.h>
#include <qz/system/file_mapping.h>

#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/stop_wait_area.h"
#include "node/context_impl.h"
#include "node/library_node.h"
#include "platform/futex.h"
#include "transport/socket.h"
#include "transport/url.h"

namespace QZ {
namespace {

constexpr const char* kErrorMark = "ERROR";
constexpr const char* kAbortMark = "ERROR ABORT";

/// How long a stop may take beyond the time-outs that it was given; longer in a test environment that sets
/// `ReplayPurify`.
constexpr double kStopGraceInSeconds = 30;
constexpr double kSlowStopGraceInSeconds = 300;

/// Carries one request to its own hypervisor, and keeps the last answer.
class LocalSendNode final : public LibraryNode {
 public:
  explicit LocalSendNode(std::string fallback) : LibraryNode("qz.local.send"), answer_(std::move(fallback)) {}
  ~LocalSendNode() override { StopAndJoin(); }

  /// Can be called once.
  std::string Exchange(const Message& request, int timeoutMs) {
    const ResultCode sent = SendTextAndWaitWithTimeout(EnsureHypervisorId(), request, timeoutMs);
    StopAndJoin();
    if (failed(sent)) return sent == kAborted ? kAbortMark : kErrorMark;
    return answer_;
  }

  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel&) override {
    answer_ = text.ToString();
    return kOk;
  }

 private:
  std::string answer_;
};

int resultOfAnswer(const std::string& answer) {
  if (answer.find(kAbortMark) != std::string::npos) return RequestResult::kUnanswered;
  return answer.find(kErrorMark) != std::string::npos ? RequestResult::kRefused : RequestResult::kDone;
}

int sendForGroup(const std::string& address, JSON::JOStream request, StringView group) {
  if (!group.empty()) request.Add("group", group);
  return sendRequest(address, request);
}

int awaitEnd(const StopWaitArea& area, const std::string& address, const StopRequest& stop) {
  // The hypervisor wakes us when it ends. We still look this often: a hypervisor of an earlier release only
  // sets the word, and the deadline is on the library's clock, which a test moves without waking anyone.
  constexpr std::chrono::milliseconds kLookInterval{10};
  const double grace = isEnvSet("ReplayPurify") ? kSlowStopGraceInSeconds : kStopGraceInSeconds;
  const double deadline = getCurrentTime() + grace + std::max(stop.delayedTimeout, stop.waitProcessesTimeout);
  for (std::uint32_t ended = area.ended; ended != 1; ended = area.ended) {
    if (getCurrentTime() >= deadline) {
      // A hypervisor on another machine ends without telling.
      if (!isListening(address)) return RequestResult::kDone;
      printLine(kAbortMark);
      return RequestResult::kUnanswered;
    }
    Platform::sleepOnSharedWord(area.ended, ended, kLookInterval);
  }
  if (area.processFailure != 0) {
    printLine("ERROR: At least one of the process executed by the Hypervisor has exited with rc != 0");
  }
  return static_cast<int>(area.processFailure);
}

}  // namespace

std::string localAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

Reply sendWithLocalNode(const std::string& address, const JSON::JOStream& request, Errors errors,
                        int timeoutMs, std::string fallback) {
  const auto context = std::make_shared<ContextImpl>(address);
  if (errors == Errors::kPrinted) context->RegisterErrors(printAnswer);
  LocalSendNode node(std::move(fallback));
  if (failed(node.Start(*context))) return {};
  const std::string answer = node.Exchange(request.ToMessage(), timeoutMs);
  return {resultOfAnswer(answer), answer};
}

Reply askHypervisor(const std::string& address, const JSON::JOStream& request, Errors errors, int timeoutMs) {
  return sendWithLocalNode(address, request, errors, timeoutMs, kAbortMark);
}

int sendRequest(const std::string& address, const JSON::JOStream& request, Errors errors) {
  const Reply reply = sendWithLocalNode(address, request, errors, kRequestTimeoutMs);
  if (!reply.text.empty()) printLine(reply.text);
  return reply.result;
}

int requestAddMonitoringUsers(const std::string& address, const std::vector<std::string>& users) {
  return sendRequest(address, makeMessage("addMonitoringUsers").Add("users", users));
}

int requestRemoveMonitoringUsers(const std::string& address, const std::vector<std::string>& users) {
  return sendRequest(address, makeMessage("removeMonitoringUsers").Add("users", users));
}

int requestAddProvisioning(const std::string& address, JSON::JOStream provisioning, StringView group) {
  return sendForGroup(address, provisioning.Add("_", "addProvisioning"), group);
}

int requestRemoveProvisioning(const std::string& address, StringView pool, StringView group) {
  if (pool.empty()) {
    printLine("ERROR: empty pool name");
    return RequestResult::kNotSent;
  }
  return sendForGroup(address, makeMessage("removeProvisioning").Add("pool", pool), group);
}

int sendStopRequest(const std::string& address, const StopRequest& stop, Errors errors) {
  const StopOptions options(stop.flags);
  FileMapping mapping;
  std::uint32_t seed = 0;
  const bool waits = options.WaitProcesses() || options.Delayed();
  const auto* area = waits ? static_cast<StopWaitArea*>(mapping.Create(seed, sizeof(StopWaitArea))) : nullptr;

  JSON::JOStream request = makeMessage("stop").Add("stopOptions", stop.flags).Add("seed", area ? seed : 0);
  if (options.Delayed() && stop.delayedTimeout != 0) request.Add("delayedTimeout", stop.delayedTimeout);
  if (options.WaitProcesses() && stop.waitProcessesTimeout != 0) {
    request.Add("waitProcessesTimeout", stop.waitProcessesTimeout);
  }
  const int result = sendRequest(address, request, errors);
  if (!area) return result;
  if (result == RequestResult::kNotSent) return RequestResult::kDone;
  return result == RequestResult::kDone ? awaitEnd(*area, address, stop) : result;
}

bool isListening(const std::string& address) {
  const Url url = parseUrl(address);
  return url.port > 0 && connectSocket(url.host, static_cast<unsigned>(url.port), /*tls=*/false) != nullptr;
}

}  // namespace QZ
