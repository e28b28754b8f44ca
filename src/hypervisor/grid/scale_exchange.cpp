#include "hypervisor/grid/scale_exchange.h"

#include <algorithm>
#include <utility>

#include <qz/node/multiplexer.h>

#include "auth/connection_infos.h"
#include "core/json/optional_members.h"
#include "engine/engine.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/graph/on_behalf_scope.h"
#include "hypervisor/graph/visit_counters.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

/// However long an exchange takes, the selections behind it look for a node again this often.
constexpr double kRetryDelayInSeconds = 0.5;

void writeCounts(TenantNodeCounts counts, JSON::JOStream& out) {
  out.Add("nbByTenant", counts.byTenant).Add("nbByTenantByUser", counts.byTenantByUser);
}

}  // namespace

/// Gathers the answers to one "scale?". A hypervisor that gives none does not withhold its leave.
class ScaleExchange::ScaleResults final : public Results {
 public:
  ScaleResults(ScaleExchange& owner, Selection selection)
      : Results(owner.parts_.core.engine),
        engine_(owner.parts_.core.engine),
        owner_(owner),
        selection_(std::move(selection)) {}

  ~ScaleResults() override {
    if (!engine_.IsStopped()) owner_.OnAllAnswered(std::move(selection_), granted_, counts_);
  }

  ResultCode OnText(const StringView& text, Channel&) override {
    JSON::JIStream answer;
    if (!answer.ParseView(text)) return kOk;
    owner_.UpdateLamportClock(answer.ReadUint64("time"));
    counts_.byTenant += answer.ReadInt32("nbByTenant");
    counts_.byTenantByUser += answer.ReadInt32("nbByTenantByUser");
    granted_ = granted_ && answer.Exist("ok");
    return kOk;
  }

 private:
  const Engine& engine_;
  ScaleExchange& owner_;
  Selection selection_;
  TenantNodeCounts counts_;
  bool granted_ = true;
};

void ScaleExchange::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "scale?", this, &ScaleExchange::HandleScale);
  router.Add(Senders::kLocal, "doScaling", this, &ScaleExchange::HandleDoScaling);
  router.Add(Senders::kLocal, "resumeScaling", this, &ScaleExchange::HandleResume);
}

// Asking.

void ScaleExchange::StartScaleRequest(std::string_view identifier, std::string_view pool,
                                      const JSON::JOStream& request, const GraphNode& requester,
                                      const TraceContext& trace) {
  if (state_ != State::kIdle) return Wait({request, trace});
  state_ = State::kRequesting;
  requestTime_ = ++clock_;

  JSON::JOStream question =
      makeMessage("scale?").Add("pool", pool).Add("name", identifier).Add("time", clock_);
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  const auto identity = requester.GetClient().GetConnectionInfos();
  if (identity && (settings.maxNodesByTenant > 0 || settings.maxNodesByTenantByUser > 0)) {
    question.Add("user", identity->StdCASUser()).Add("tenant", identity->StdTenantId());
  }
  Multiplexer multiplexer(new ScaleResults(*this, {request, trace}));
  parts_.grid.MultiplexToResponsive(multiplexer, std::move(question));
}

void ScaleExchange::UpdateLamportClock(uint64_t received) { clock_ = std::max(clock_, received) + 1; }

void ScaleExchange::OnAllAnswered(Selection selection, bool granted, TenantNodeCounts elsewhere) {
  JSON::JOStream& request = selection.request;
  if (granted) {
    state_ = State::kScaling;
    writeCounts(elsewhere, request);
    parts_.core.Post(request.Add("_", "doScaling"), selection.trace);
  } else {
    FinishScaling();
    parts_.grid.SendToOrigin(request.Add("_", "answerAutoScalingError"), selection.trace);
  }
}

void ScaleExchange::HandleDoScaling(const IncomingMessage& message) {
  if (state_ != State::kScaling || !message.sender.IdEquals(kLocalClientId)) return;
  const auto findNode = [&](StringView member) {
    return parts_.graph.FindNodeById(parts_.grid.ReadHypervisorInfo(message.json.ReadObject(member)));
  };
  if (GraphNode* requester = findNode("origin")) {
    if (message.json.Exist("nodeToSetIdentifier")) {
      // It may have been handed out or stopped while the others were asked.
      GraphNode* spare = findNode("nodeToSetIdentifier");
      if (spare && spare->IsUnusedLaunchedNode() && spare->IsAvailable())
        GiveIdentifier(*spare, message.json.ReadStringView("identifier"));
      parts_.scheduler.SelectAgain(*requester, message);
    } else {
      CreateNode(*requester, message);
    }
  }
  FinishScaling();
}

void ScaleExchange::CreateNode(GraphNode& requester, const IncomingMessage& message) {
  const JSON::JIStream& request = message.json;
  const TraceContext& trace = message.channel.GetTraceContext();
  const std::string_view pool = request.ReadStringView("pool");
  const CriterionImpl criterion = CriterionImpl::UnSerialize(request);

  const OnBehalfScope onBehalf(requester.GetClient(), request);
  // The pool may have been removed while the others were asked.
  PoolResource* resource = parts_.pools.FindPoolResource(pool);
  const ResultCode result =
      resource ? parts_.scheduler.TrySelectInPool(*resource, criterion, pool, request, &requester, trace)
               : kAborted;

  if (result == kNothingDone) {
    VisitCounters visited = VisitCounters::Read(request);
    visited.SetMarked(parts_.core.ownAddress, true);
    JSON::JOStream retry(request);
    visited.Write(retry.Add("_", "dispatch").Delete("nbByTenant").Delete("nbByTenantByUser"));
    parts_.core.Post(retry, trace);
  } else if (failed(result)) {
    JSON::JOStream error = makeMessage("answerAutoScalingError");
    criterion.Serialize(error.AddRawObject("origin", request.ReadRawObject("origin")).Add("pool", pool));
    addIfSet(error, "noProcess", result == kFail);
    parts_.grid.SendToOrigin(error, trace);
  }
}

void ScaleExchange::GiveIdentifier(GraphNode& node, std::string_view identifier) {
  node.SetIdentifier(std::string(identifier));
  // A node that has yet to connect is told when it does.
  if (node.IsLaunching()) return;
  node.Send(makeMessage("setIdentifier").Add("identifier", identifier));

  JSON::JOStream announcement = makeMessage("setDistantNodeIdentifier").Add("identifier", identifier);
  writeClientId(announcement, node.GetId());
  writeDistant(node, parts_.core.ownAddress.hostname, announcement);
  parts_.grid.SendToAll(std::move(announcement));
}

void ScaleExchange::FinishScaling() {
  state_ = State::kIdle;
  for (const Question& question : std::exchange(deferred_, {})) Answer(question.json, question.channel);
  ResumeNext();
}

// Selections that find an exchange of ours under way.

void ScaleExchange::Wait(Selection selection) {
  waiting_.push_back(std::move(selection));
  if (std::exchange(retryTimerSet_, true)) return;
  parts_.core.PostDelayed(makeMessage("resumeScaling").Add("all", true), kRetryDelayInSeconds);
}

void ScaleExchange::RetryOldest() {
  Selection& oldest = waiting_.front();
  parts_.core.Post(oldest.request.Add("_", "dispatch"), oldest.trace);
  waiting_.pop_front();
}

/// One at a time, since all but the first would only queue up again. That one may find its node without an
/// exchange, so we come back to look.
void ScaleExchange::ResumeNext() {
  if (state_ != State::kIdle || waiting_.empty()) return;
  RetryOldest();
  if (!waiting_.empty()) parts_.core.Post(makeMessage("resumeScaling"));
}

void ScaleExchange::HandleResume(const IncomingMessage& message) {
  if (!message.json.ReadBoolean("all")) return ResumeNext();
  retryTimerSet_ = false;
  while (!waiting_.empty()) RetryOldest();
}

// Answering.

void ScaleExchange::HandleScale(const IncomingMessage& message) {
  const uint64_t time = message.json.ReadUint64("time");
  UpdateLamportClock(time);
  if (HoldsIdentifier(message.json) || MayAnswerScaleNow(message.sender, time)) {
    Answer(message.json, message.channel);
  } else {
    deferred_.push_back({message.json, message.channel});
  }
}

bool ScaleExchange::HoldsIdentifier(const JSON::JIStream& question) const {
  const PoolIndex* pool = parts_.graph.FindPool(question.ReadStringView("pool"));
  return pool && pool->FindLocalByIdentifier(question.ReadStringView("name"));
}

bool ScaleExchange::MayAnswerScaleNow(const Client& sender, uint64_t time) const {
  if (state_ != State::kRequesting) return state_ == State::kIdle;
  if (time != requestTime_) return time < requestTime_;
  return parts_.grid.AddressById(clientIdHypervisor(sender.GetId())) < parts_.core.ownAddress;
}

void ScaleExchange::Answer(const JSON::JIStream& question, const Channel& channel) {
  JSON::JOStream answer;
  answer.Add("time", ++clock_);
  if (!HoldsIdentifier(question)) {
    answer.Add("ok", true);
    if (question.Exist("user")) {
      writeCounts(CountNodesByTenant(question.ReadStringView("user"), question.ReadStringView("tenant")),
                  answer);
    }
  }
  channel.AnswerText(answer.ToMessage());
}

TenantNodeCounts ScaleExchange::CountNodesByTenant(std::string_view user, std::string_view tenant) const {
  TenantNodeCounts counts;
  for (const GraphNode* node : parts_.graph.Nodes()) {
    // A distant node is counted by its own hypervisor.
    if (node->IsDistant() || !node->IsBoundToUserOrTenant()) continue;
    if (normalizeTenantId(node->GetFirstHost()) != tenant) continue;
    ++counts.byTenant;
    if (node->GetFirstCasUser() == user) ++counts.byTenantByUser;
  }
  return counts;
}

}  // namespace QZ
