// What waits for strangers who never read is bounded once per process, whatever the number of engines that
// they reach: past the bound the stranger of the process for which most waits is given up, in whichever
// engine it is, and a stranger that is the only one of the process with a backlog is served however much
// waits for it.

#include <gmock/gmock.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <qz/core/binary.h>

#include "engine/client.h"
#include "engine/output.h"
#include "engine/outputs.h"
#include "test_engine.h"
#include "transport/header_word.h"

namespace QZ::Testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

/// The transport of a WebSocket peer that never reads: it takes nothing, until it is given up.
class DeafOutput final : public Output {
 public:
  SendResult Send(std::span<QueuedMessage> messages) override {
    if (givenUp_) return {.taken = messages.size()};
    return {.taken = 0, .blocked = !messages.empty()};
  }
  bool IsWebSocket() const override { return true; }
  void Abandon() override { givenUp_ = true; }
  bool IsGivenUp() override { return givenUp_; }

 private:
  std::atomic<bool> givenUp_ = false;
};

struct Stranger {
  std::shared_ptr<DeafOutput> output = std::make_shared<DeafOutput>();
  Client client = Client::CreateAccepted(output);
};

/// The MiB that are sent to each stranger of an engine, which never reads them.
struct Sizes {
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  /// Those of the second engine that the first engine's sends are made after.
  bool secondFirst = false;
};

struct Case {
  const char* name;
  Sizes sizes;
  /// Which strangers are given up, by engine and place; none when negative.
  int givenUpEngine;
  int givenUpPlace;
};

std::ostream& operator<<(std::ostream& out, const Case& test) { return out << test.name; }

class StrangersOutput : public testing::TestWithParam<Case> {
 protected:
  /// Sends each stranger of `engine` its MiB, and returns once the engine has found that they wait.
  void Feed(TestEngine& engine, std::vector<Stranger>& strangers, const std::vector<std::size_t>& sizes) {
    for (const std::size_t size : sizes) {
      Stranger& stranger = strangers.emplace_back();
      const std::string payload(size * kMiB, 'x');
      engine->GetOutputs().Push(
          stranger.client, QueuedMessage{HeaderWord::Make(false), Binary::Copy(payload.data(), size * kMiB)});
    }
    Outputs& outputs = engine->GetOutputs();
    ASSERT_TRUE(waitUntil([&] {
      for (const Stranger& stranger : strangers)
        if (!stranger.output->IsGivenUp() && !outputs.HasBacklog(stranger.client)) return false;
      return true;
    }));
  }

  /// What waits for those that are not given up.
  static std::size_t Waiting(const std::vector<Stranger>& strangers) {
    std::size_t waiting = 0;
    for (const Stranger& stranger : strangers)
      waiting += stranger.output->IsGivenUp() ? 0 : Outputs::GetWaitingCost(stranger.client);
    return waiting;
  }

  TestEngine engines[2];
  std::vector<Stranger> strangers[2];
};

TEST_P(StrangersOutput, HoldAtMostTheBoundOfTheProcessAcrossItsEngines) {
  const Case test = GetParam();
  if (test.sizes.secondFirst) {
    Feed(engines[1], strangers[1], test.sizes.second);
    Feed(engines[0], strangers[0], test.sizes.first);
  } else {
    Feed(engines[0], strangers[0], test.sizes.first);
    Feed(engines[1], strangers[1], test.sizes.second);
  }

  if (test.givenUpEngine >= 0) {
    const Stranger& largest = strangers[test.givenUpEngine].at(test.givenUpPlace);
    ASSERT_TRUE(waitUntil([&] { return largest.output->IsGivenUp(); }));
    // Its engine has let go of what waited for it.
    Outputs& outputs = engines[test.givenUpEngine]->GetOutputs();
    ASSERT_TRUE(waitUntil([&] { return !outputs.HasBacklog(largest.client); }));
  }
  for (int engine = 0; engine < 2; ++engine) {
    for (int place = 0; place < static_cast<int>(strangers[engine].size()); ++place) {
      const bool expected = engine == test.givenUpEngine && place == test.givenUpPlace;
      EXPECT_EQ(strangers[engine][place].output->IsGivenUp(), expected) << engine << " " << place;
    }
  }
  if (test.givenUpEngine >= 0) {
    EXPECT_LE(Waiting(strangers[0]) + Waiting(strangers[1]), Outputs::kStrangersCost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, StrangersOutput,
    testing::Values(
        // Each engine's strangers hold less than the bound, and together more; the largest goes.
        Case{"AcrossEngines", {.first = {3, 3, 3}, .second = {5, 3, 3}}, 1, 0},
        // The largest is the other engine's, whose I/O thread is woken to give it up.
        Case{"InTheEngineThatHoldsIt", {.first = {3, 3, 3}, .second = {5, 3, 3}, .secondFirst = true}, 1, 0},
        // An honest peer fed a large answer, alone in the process.
        Case{"NoneForALonePeer", {.first = {20}, .second = {}}, -1, -1},
        // Alone in its engine, but not in the process.
        Case{"OneAloneInItsEngine", {.first = {20}, .second = {1}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QZ::Testing
