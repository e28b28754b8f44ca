#include "numbering_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "platform/poller.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;

// Most selections and waits are so short that many run out. The first and the last have to succeed, however
// long a worker takes to start.
constexpr int kShortSelectionInSeconds = 3;
constexpr int kShortWaitMs = 600;
constexpr int kPatientSelectionInSeconds = 15;
constexpr int kPatientWaitMs = 20'000;

constexpr int kBurstsPerSelection = 12;
constexpr int kLongestBurst = 8;

[[noreturn]] void fault(const std::string& what) {
  std::printf("FAULT: %.200s\n", what.c_str());
  std::_Exit(1);
}

/// No two requests are alike, in any process. A few are too large to be written in one piece.
std::string requestText(int selection, int number) {
  std::string text = fmt::format("{} {} {} ", selection, number, getpid());
  const unsigned mix = selection * 131U + number * 31U;
  const std::size_t size = mix % 199 == 0 ? 300'000 : mix % 500;
  while (text.size() < size) text += text;
  return text;
}

class NumberingClient final : public Node {
 public:
  NumberingClient(const NodeSettings& settings, std::uint32_t seed)
      : Node("numbering", settings), random_(seed) {}

  /// Until `finishing` is set, and then until every pool has answered. False when the node stopped first.
  bool Work() {
    while (!finishing && !IsStopped()) UseWorker(kNumberedPools[Below(std::size(kNumberedPools))]);
    for (const char* pool : kNumberedPools) {
      while (!IsStopped() && !UseWorker(pool)) {
      }
    }
    return !IsStopped();
  }

  std::atomic<bool> finishing = false;
  /// Counts the waits that have returned.
  std::atomic<int> progress = 0;
  std::atomic<int> answers = 0;

 private:
  int Below(std::size_t bound) { return static_cast<int>(random_() % bound); }

  /// One for an identifier may starve: a pool that is at its maximum launches nothing.
  Criterion AnyCriterion() {
    const Criterion choices[] = {Criterion(), Criterion(), Criterion::PreferMyHypervisor(),
                                 Criterion::Identifier(fmt::format("id{}", Below(2)))};
    return Criterion(choices[Below(std::size(choices))]).WithTimeout(kShortSelectionInSeconds);
  }

  /// Whether all its requests were answered.
  bool UseWorker(const char* poolName) {
    const int selection = ++selections_;
    const bool patient = finishing || answers == 0;
    const Criterion criterion = patient ? Criterion::Timeout(kPatientSelectionInSeconds) : AnyCriterion();
    NodePool pool;
    NodeId worker;
    if (failed(Connect(poolName, pool)) || failed(pool.Select(worker, criterion))) return false;

    int sent = 0;
    for (int bursts = patient ? 1 : 1 + Below(kBurstsPerSelection); bursts > 0; --bursts) {
      for (int ahead = Below(kLongestBurst); ahead > 0; --ahead) {
        Interruption unused;
        SendTextWithInterrupt(worker, requestText(selection, ++sent), unused);
      }
      const int timeoutMs = patient ? kPatientWaitMs : 1 + Below(kShortWaitMs);
      SendTextAndWaitWithTimeout(worker, requestText(selection, ++sent), timeoutMs);
      ++progress;
      std::this_thread::sleep_for(std::chrono::milliseconds(Below(60)));
      if (worker.GetStatus() == Status::kClosed) break;
    }
    worker.Close();
    const std::lock_guard lock(mutex_);
    return lastAnswered_[selection] == sent;
  }

  using Node::OnText;
  ResultCode OnText(const StringView& answer, Channel&) override {
    const std::string text = answer.ToString();
    const int selection = std::atoi(text.c_str());
    const std::lock_guard lock(mutex_);
    const int due = ++lastAnswered_[selection];
    if (text != requestText(selection, due)) fault(fmt::format("answer {} was due, not {}", due, text));
    if (++answers == 1) std::puts("served");
    return kOk;
  }

  std::mt19937 random_;
  int selections_ = 0;
  std::mutex mutex_;
  std::map<int, int> lastAnswered_;
};

/// Passes the end of the input on, and watches that the client's waits return. It counts its own rounds and
/// not the time, which also passes while the process is suspended.
bool supervise(NumberingClient& client) {
  constexpr auto kRound = 100ms;
  std::future<bool> work = std::async(std::launch::async, [&] { return client.Work(); });
  for (int seen = 0, stillRounds = 0; work.wait_for(kRound) != std::future_status::ready;) {
    client.finishing = Platform::waitUntilReady(STDIN_FILENO, Platform::Interest::kRead, {});
    stillRounds = std::exchange(seen, client.progress) == client.progress ? stillRounds + 1 : 0;
    if (stillRounds * kRound > kPatience) fault("a wait with a time-out has not returned");
  }
  return work.get();
}

}  // namespace

QZ_ROLE(NumberingClient) {
  const auto route = static_cast<Route>(std::stoi(arguments[0]));
  NodeSettings settings = NodeSettings().SetOnlyLocal().SetCanDisconnectFromHypervisor(false);
  if (route == Route::kSocket) settings.SetContainerized();
  Context context =
      route == Route::kWebSocket ? Context(arguments[1], false) : Context(std::stoi(arguments[1]));
  context.RegisterErrors(
      [](const ZRTUnicodeString& line) { std::puts(StringView(line).ToString().c_str()); });

  NodesLauncher launcher(context);
  auto& client = *new NumberingClient(settings, std::stoul(arguments[2]));
  if (!launcher.Launch(client)) return 0;
  const auto countHeld = [] { return countDescriptors(getpid()) + sharedMemoryOf(getpid()).size(); };
  const std::size_t heldAtStart = countHeld();
  if (!supervise(client)) return 0;

  // It may have been asked to listen meanwhile.
  constexpr std::size_t kListeners = 6;
  if (!waitUntil([&] { return countHeld() <= heldAtStart + kListeners; }))
    fault(fmt::format("{} descriptors and mappings have become {}", heldAtStart, countHeld()));
  std::printf("finished after %d answers\n", client.answers.load());
  return 0;
}

Arguments numberingClient(Route route, const std::string& address, std::uint32_t seed) {
  return role("NumberingClient", {std::to_string(static_cast<int>(route)), address, std::to_string(seed)});
}

}  // namespace QZ::Testing
