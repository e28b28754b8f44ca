// The cheapest hand-over between two processes that share memory: a call moves one cache line each way
// while both sides spin. A stream is a copy of each message into a buffer of the link's own, the least that
// a writer into a ring does.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "links.h"
#include "platform/futex.h"
#include "platform/shared_memory.h"
#include "support/child_process.h"

namespace QZ::Bench {
namespace {

using namespace std::chrono_literals;

/// A line holds a count of the calls or answers so far and as much of the text as fits beside it.
struct alignas(64) Line {
  std::atomic<std::uint32_t> count{0};
  /// In the call line: the server sleeps on `count`, and a caller must wake it.
  std::atomic<std::uint32_t> asleep{0};
  char text[56];
};

struct Lines {
  Line call;
  Line answer;
};

/// The server spins only while calls are this close together, so that it costs no core between turns.
constexpr auto kHot = 1ms;
constexpr int kSpinsBetweenClockReadings = 1000;

/// Waits until the call count leaves `seen`, and returns it.
std::uint32_t awaitCall(Line& call, std::uint32_t seen) {
  const auto hotUntil = std::chrono::steady_clock::now() + kHot;
  for (;;) {
    for (int spin = 0; spin < kSpinsBetweenClockReadings; ++spin) {
      if (const std::uint32_t count = call.count.load(std::memory_order_acquire); count != seen) return count;
      Platform::relaxProcessor();
    }
    if (std::chrono::steady_clock::now() < hotUntil) continue;
    call.asleep.store(1);
    if (call.count.load() == seen) Platform::sleepOnSharedWord(call.count, seen, -1ns);
    call.asleep.store(0);
  }
}

QZ_ROLE(SpinServer) {
  Platform::SharedMemory memory;
  if (!memory.Open(arguments.at(0))) return 1;
  auto& lines = *static_cast<Lines*>(memory.GetData());
  std::puts("ready");
  for (std::uint32_t seen = 0;;) {
    seen = awaitCall(lines.call, seen);
    std::memcpy(lines.answer.text, lines.call.text, sizeof lines.answer.text);
    lines.answer.count.store(seen, std::memory_order_release);
  }
}

class SpinLink final : public Link {
 public:
  SpinLink() {
    const std::string name = "bench.spin." + std::to_string(::getpid());
    if (memory_.Create(name, sizeof(Lines))) throw std::runtime_error("no shared memory for the spin link");
    lines_ = static_cast<Lines*>(memory_.GetData());
    child_.emplace(Testing::role("SpinServer", {name}));
    if (child_->ReadLine() != "ready") throw std::runtime_error("the spin server did not start");
  }

  void Call(const std::string& text) override {
    const std::size_t size = std::min(text.size(), sizeof lines_->call.text);
    std::memcpy(lines_->call.text, text.data(), size);
    // Sequentially consistent, as the server's sign that it sleeps, so that one of the two sees the other.
    lines_->call.count.store(++calls_);
    if (lines_->call.asleep.load()) Platform::wakeSharedSleepersOn(lines_->call.count);
    while (lines_->answer.count.load(std::memory_order_acquire) != calls_) Platform::relaxProcessor();
    if (std::memcmp(lines_->answer.text, text.data(), size) != 0)
      throw std::runtime_error("the spin server gave a wrong answer");
  }

  void Stream(const std::string& bytes, std::uint64_t count) override {
    copy_.resize(bytes.size());
    for (std::uint64_t i = 0; i < count; ++i) {
      std::memcpy(copy_.data(), bytes.data(), bytes.size());
      keep(copy_);
    }
  }

  std::optional<int> GetServerPid() const override { return child_->Pid(); }

 private:
  Platform::SharedMemory memory_;
  Lines* lines_ = nullptr;
  std::optional<Testing::ChildProcess> child_;
  std::uint32_t calls_ = 0;
  std::vector<char> copy_;
};

}  // namespace

std::unique_ptr<Link> makeSpinLink() { return std::make_unique<SpinLink>(); }

}  // namespace QZ::Bench
