#include "hypervisor/pools/request_forwarding.h"

#include <qz/node/multiplexer.h>

#include "engine/answer_holder.h"
#include "engine/engine.h"
#include "hypervisor/graph/visit_counters.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"

namespace QZ {
namespace {

constexpr double kRetryDelayInSeconds = 0.5;

struct Dispatch {
  HypervisorAddress target;
  JSON::JOStream request;
  VisitCounters visited;
  TraceContext trace;
  std::function<void()> onAccepted;
};

class DispatchResults final : public Results {
 public:
  DispatchResults(HypervisorCore& core, Dispatch dispatch)
      : Results(core.engine), engine_(core.engine), core_(core), dispatch_(std::move(dispatch)) {}

  ~DispatchResults() override {
    if (outcome_ == Outcome::kAccepted || engine_.IsStopped()) return;
    if (outcome_ == Outcome::kSilence) {
      dispatch_.visited.Decrement(core_.ownAddress);
      dispatch_.visited.SetMarked(dispatch_.target, true);
      dispatch_.visited.Write(dispatch_.request);
    }
    core_.PostDelayed(dispatch_.request, kRetryDelayInSeconds, dispatch_.trace);
  }

  ResultCode OnText(const StringView& answer, Channel&) override {
    const std::string_view text = answer;
    if (text == kDispatchUnknown) outcome_ = Outcome::kRequesterUnknown;
    if (text == kDispatchSuccess) {
      outcome_ = Outcome::kAccepted;
      dispatch_.onAccepted();
    }
    return kOk;
  }

 private:
  enum class Outcome { kSilence, kAccepted, kRequesterUnknown };

  Engine& engine_;
  HypervisorCore& core_;
  Dispatch dispatch_;
  Outcome outcome_ = Outcome::kSilence;
};

}  // namespace

void dispatchToHypervisor(HypervisorCore& core, const HypervisorGrid& grid, uint32_t target,
                          JSON::JOStream request, const VisitCounters& visited, const TraceContext& trace,
                          std::function<void()> onAccepted) {
  const HypervisorAddress address = grid.AddressById(target);
  visited.Write(request.Add("_", "dispatch"));
  const Message text = request.ToMessage();

  auto* results =
      new DispatchResults(core, {address, std::move(request), visited, trace, std::move(onAccepted)});
  const Multiplexer owner(results);
  const Client connection = grid.FindNodeId(address);
  if (!connection.IsIdentified()) return;
  AnswerHolder::Of(*results).SendRequest(makeRequestTarget(core.engine, connection), text,
                                         {.traceContext = trace});
}

}  // namespace QZ
