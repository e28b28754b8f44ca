#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include <qz/log/log.h>
#include <qz/log/log_context.h>
#include <qz/log/logger_lib.h>

#include "log/log_context_impl.h"
#include "log/log_settings.h"
#include "support/child_process.h"
#include "support/locations.h"
#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;

struct Hooks {
  std::function<void(const char*)> onError{};
  std::function<void(const char*)> onCall = [](const char*) {};
};

/// Reports each of its operations, and its destruction, by name.
class HookedContext : public LogContextImpl {
 public:
  explicit HookedContext(Hooks hooks) : onCall_(std::move(hooks.onCall)) {
    qzError = std::move(hooks.onError);
  }
  ~HookedContext() override { onCall_("~"); }
  void Flush() override { onCall_("Flush"); }
  void Sync() override { onCall_("Sync"); }
  void Finish() override { onCall_("Finish"); }

 private:
  std::function<void(const char*)> onCall_;
};

void install(Hooks hooks) {
  LogContext::SetDefaultLogContext(
      std::make_shared<LogContext>(std::make_unique<HookedContext>(std::move(hooks))));
}

QZ_ROLE(RaiseEvents) {
  LoggerLib::qzError("a\tb");
  LoggerLib::qzNodeCreation("not exported", 1, "uid");
  LoggerLib::vktProfiler("c", "o", "f", 2.5, -1);
  LoggerLib::vktQueuingUserExit("j1\0j2 and more", 5, 7, "why");
  LoggerLib::Finish();
  LoggerLib::qzError("too late");
  return 0;
}

TEST(EventLibrary, ReceivesTheEventsThatItExports) {
  const TempDir folder;
  const Variables variables{{"QZLOG", "COUT"}, {"PATH", folder.Path()}};
  const Outcome missing = run(role("RaiseEvents"), variables);
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.output, "");

  std::filesystem::copy(binPath("libprinting_events.so"), folder.Path("libQZEvents.so"));
  const Outcome present = run(role("RaiseEvents"), variables);
  EXPECT_EQ(present.exitCode, 0);
  EXPECT_EQ(present.output, "qzError a\tb\nvktProfiler c o f 2.5 -1\nvktQueuingUserExit j1\0j2 7 why\n"s);
}

QZ_ROLE(WatchTheFirstContext) {
  Log::info("p", "e", "m");
  LoggerLib::Flush();
  LoggerLib::Sync();
  if (LogContext::GetDefaultLogContext()) return 1;
  LoggerLib::qzError("x");
  const auto context = LogContext::GetDefaultLogContext();
  return context && !context->GetImpl() ? 0 : 2;
}

TEST(LogContext, OnlyAnEventFunctionCreatesTheDefaultWithoutAProvider) {
  EXPECT_EQ(run(role("WatchTheFirstContext")).exitCode, 0);
}

TEST(LogContext, OnlyTheFacadeTestsTheProvider) {
  std::string calls;
  const auto note = [&](const char* call) { calls += call + " "s; };
  install({note, note});

  SetLogProvider(LogProvider::kNone);
  Log::Flush();
  Log::Finish();
  LoggerLib::qzError("event");
  LoggerLib::Sync();
  SetLogProvider(LogProvider::kUrl);
  Log::Flush();
  Log::Finish();
  LoggerLib::qzError("dropped");
  LoggerLib::Finish();

  EXPECT_EQ(calls, "event Sync Flush ~ ");
  EXPECT_EQ(GetLogProvider(), LogProvider::kNone);
  EXPECT_EQ(LogContext::GetOrCreateDefaultLogContext(), nullptr);
}

TEST(LogContext, AReplacedContextMayLogAndWaitForThreadsThatLog) {
  install({.onCall = [](const char*) {
    LoggerLib::qzError("from the destructor");
    std::thread([] { LoggerLib::qzError("from its thread"); }).join();
  }});
  std::string received;
  install({.onError = [&](const char* message) { received += message; }});
  LoggerLib::qzError("afterwards");
  LoggerLib::Finish();
  EXPECT_EQ(received, "afterwards");
}

TEST(LogContext, AProviderThatThrowsDoesNotReachTheCaller) {
  int thrown = 0;
  const auto fail = [&](const char* call) {
    if (call != "~"s) throw std::runtime_error(std::to_string(++thrown));
  };
  install({fail, fail});
  LoggerLib::qzError("x");
  LoggerLib::Flush();
  LoggerLib::Finish();
  EXPECT_EQ(thrown, 2);
}

std::atomic<int> delivered = 0;
std::atomic<int> attempts = 0;

/// Registered before the first logging call, so it runs after the teardown.
void logAfterTheTeardown() {
  const int seen = attempts;
  if (!waitUntil([&] { return attempts > seen + 100; })) std::puts("the threads hang");
  install({.onError = [](const char*) { std::puts("delivered after the teardown"); }});
  LoggerLib::qzError("late");
  std::puts("exited");
}

QZ_ROLE(LogThroughReplacementsAndExit) {
  std::atexit(logAfterTheTeardown);
  for (int i = 0; i < 3; ++i) {
    std::thread([] {
      for (;; ++attempts) {
        LoggerLib::qzError("busy");
        std::this_thread::yield();
      }
    }).detach();
  }
  constexpr int kContexts = 100;
  for (int number = 1; number <= kContexts; ++number) {
    install({[](const char*) { ++delivered; },
             [number](const char* call) {
               if (call == "Finish"s) std::printf("Finish %d\n", number);
             }});
    const int seen = delivered;
    if (!waitUntil([&] { return delivered > seen; })) return 1;
  }
  return 0;
}

TEST(LogContext, ThreadsLogThroughReplacementsAndTheExit) {
  const Outcome outcome = run(role("LogThroughReplacementsAndExit"));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, "Finish 100\nexited\n");
}

}  // namespace
}  // namespace QZ::Testing
