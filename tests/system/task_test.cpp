#include <gtest/gtest.h>

#include <latch>

#include <qz/system/task.h>

#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

TEST(Task, ItsThreadShowsTheNameCutToWholeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hypervisor I/O", "Hypervisor I/O\n"},
      {"A name that is far too long", "A name that is \n"},
      {"1234567890123€", "1234567890123\n"},
      {"123456789012€4", "123456789012€\n"},
  };
  for (const auto& [name, shown] : cases) {
    struct State {
      std::latch named{1};
      std::string seen;
    } state;
    Task task(
        [](void* argument) {
          auto& shared = *static_cast<State*>(argument);
          shared.named.wait();
          shared.seen = contentsOf("/proc/thread-self/comm");
        },
        &state);
    task.SetName(name);
    task.SetName(nullptr);
    state.named.count_down();
    task.Join();
    EXPECT_EQ(state.seen, shown);

    task.Join();
    task.SetName("too late");
  }
}

}  // namespace
}  // namespace QZ::Testing
