#include "log/forwarders.h"

#include <gmock/gmock.h>
#include <sys/mman.h>

#include <qz/core/json/jostream.h>
#include <qz/log/log.h>
#include <qz/log/log_context.h>
#include <qz/log/trace_context.h>

#include "log/log_context_impl.h"
#include "log/log_settings.h"
#include "support/event_recorder.h"
#include "transport/hypervisor_address.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

TEST(Log, UserEventsKeepTheirTextsAndCarryTagsAsJson) {
  const EventRecorder recorder;
  const JSON::JOStream tags = JSON::JOStream().Add("n", 1);
  Log::critical("p", "e", "two\nlines");
  Log::error("p", "e", "m", tags);
  Log::warning("p", "e", "m");
  Log::info("p", "e", "m", tags);
  Log::debug("p", "e", nullptr);
  Metric::info("p", "category", "set", "name", 0.5F, "unit", "period", tags);

  EXPECT_THAT(
      recorder.Texts(),
      ElementsAre("usrCritical_v2(p, e, two\nlines, )", R"(usrError_v2(p, e, m, {"n":1}))",
                  "usrWarning_v2(p, e, m, )", R"(usrInfo_v2(p, e, m, {"n":1}))", "usrDebug_v2(p, e, , )",
                  R"(praxonMetricInfo_v1(p, category, set, name, 0.5, unit, period, {"n":1}))"));
}

TEST(Log, ForwardersTurnTheLibrarysValuesIntoFields) {
  const EventRecorder recorder;
  const TraceContext cause(TraceId("cause"), false);
  Log::qzError("a\r\nb\rc\n\t");
  Log::qzNodeCreation("po\nol", 3, std::string_view("uid and more").substr(0, 3));
  Log::qzHypervisorLinkFailed_v2({"a", 1, NodeUid()}, {"b", 2, NodeUid()});
  Log::qzSelectRefused(TraceContext::none, "pool", "name", "host:1", "why");
  Log::qzSubscribe(cause, "to\npic");
  Log::qzCASSessionRequestEvent(Log::LoginKind{4}, "url", "key", "referer");
  Log::qzCASSessionResponseEvent(Log::LoginKind{4}, 0, 200);

  EXPECT_THAT(
      recorder.Texts(),
      ElementsAre("qzError(a bc \t)", "qzNodeCreation(po ol, 3, uid)",
                  "qzHypervisorLinkFailed_v2(a, 1, b, 2, b:2)", "qzSelectRefused(, pool, name, host:1, why)",
                  MatchesRegex(R"(qzSubscribe\(c[0-9a-z]{24}, cause, , to pic\))")));
}

/// The arguments lie in memory that cannot be read: copying or formatting one crashes.
TEST(Log, AnEventThatNobodyTakesLeavesItsArgumentsAlone) {
  constexpr std::size_t kSize = 4096;
  void* page = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  const auto raiseUnreadableEvents = [&] {
    const auto& address = *static_cast<const HypervisorAddress*>(page);
    Log::qzError({static_cast<const char*>(page), kSize});
    Log::info("p", "e", "m", *static_cast<const JSON::JOStream*>(page));
    Log::qzHypervisorLinkRequest_v2(address, address);
  };

  const EventRecorder recorder;
  SetLogProvider(LogProvider::kNone);
  raiseUnreadableEvents();

  SetLogProvider(LogProvider::kHostContext);
  LogContext::SetDefaultLogContext(std::make_shared<LogContext>(std::make_unique<LogContextImpl>()));
  raiseUnreadableEvents();
  munmap(page, kSize);
}

}  // namespace
}  // namespace QZ::Testing
