#pragma once

#include <gmock/gmock.h>

#include <mutex>

#include <qz/system/files.h>

#include "support/wait.h"
#include "system/process_registry.h"

namespace QZ::Testing {

inline constexpr char kSleeper[] = "sleep 100";

/// Unlike isProcessAlive, true for a zombie too.
inline bool hasProcessEntry(int pid) { return dirExist(("/proc/" + std::to_string(pid)).c_str()); }

/// A registry, and the "processEnd" messages that it posts.
class Launcher {
 public:
  int Start(LaunchRequest request) {
    request.onEnd = [this](const std::string& message) { Receive(message); };
    const LaunchResult result = registry.Launch(request);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.rc, 0);
    return result.pid;
  }

  std::vector<uint64_t> Ends() {
    const std::lock_guard lock(mutex_);
    return ends_;
  }

  /// Waits for the next message and takes out the record that it names.
  LaunchedProcess NextEnd() {
    if (!waitUntil([&] { return Ends().size() > handled_; })) throw std::runtime_error("no process ended");
    return registry.TakeEnded(Ends()[handled_++]).value();
  }

 private:
  void Receive(const std::string& message) {
    ASSERT_THAT(message, testing::MatchesRegex(R"(\{"_":"processEnd","data":[1-9][0-9]*\})"));
    const std::lock_guard lock(mutex_);
    ends_.push_back(std::stoull(message.substr(message.rfind(':') + 1)));
  }

  std::mutex mutex_;
  std::vector<uint64_t> ends_;
  size_t handled_ = 0;

 public:
  /// Last, so that it stops posting before the rest goes.
  ProcessRegistry registry;
};

}  // namespace QZ::Testing
