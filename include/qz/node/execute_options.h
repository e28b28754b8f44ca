#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <qz/core/export.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// How a program is launched; the values combine with `|`.
enum class ExecutePolicy : std::uint32_t {
  kHideWindow = 0,
  kShowWindow = 1,  ///< Accepted, and without effect where programs have no window.
  kRespawn = 2,     ///< The hypervisor starts the program again when it exits with a code other than 0.
  kDetach = 4,      ///< The program gets a session of its own, and none of the launcher's output.
  kWait = 8,        ///< The launch returns when the program has ended.
};

constexpr ExecutePolicy operator|(ExecutePolicy left, ExecutePolicy right) {
  return static_cast<ExecutePolicy>(static_cast<std::uint32_t>(left) | static_cast<std::uint32_t>(right));
}

/// The scheduling priority of a launched program.
enum class ExecutePriority : std::uint32_t {
  kNormal = 0x20,   ///< The launcher's own.
  kBelow = 0x4000,  ///< Nice 10.
  kIdle = 0x40,     ///< Nice 19.
};

/// Orders texts by their UTF-8 bytes.
struct StringComparator {
  bool operator()(const ZRTUnicodeString& left, const ZRTUnicodeString& right) const { return left < right; }
};

/// Environment variables as user code gives them.
using EnvironmentVariables = std::map<ZRTUnicodeString, ZRTUnicodeString, StringComparator>;

/// How one command line given to `Node::Execute` or `Hypervisor::Execute` is run.
///
/// The options refer to `exitCode` and `pid`, which must outlive the call that they are used in.
class QZ_API ExecuteOptions {
 public:
  explicit ExecuteOptions(ExecutePolicy policy = ExecutePolicy::kHideWindow);
  /// `exitCode` receives the program's exit code when the launch waits, and 127 when it could not start.
  explicit ExecuteOptions(int& exitCode);
  /// `pid` is stored as soon as it is known, so another thread can read it during a waiting launch. Only a
  /// launch through a node stores it.
  ExecuteOptions(int& exitCode, std::atomic<int>& pid);
  /// The program's standard output and error are appended to the file `redirectOutput`.
  explicit ExecuteOptions(StringView redirectOutput);
  ExecuteOptions(StringView redirectOutput, int& exitCode, ExecutePolicy policy = ExecutePolicy::kHideWindow,
                 ExecutePriority priority = ExecutePriority::kNormal);
  /// `environment` is added to the launcher's own variables.
  ExecuteOptions(StringView redirectOutput, int& exitCode, const EnvironmentVariables& environment,
                 ExecutePolicy policy = ExecutePolicy::kHideWindow,
                 ExecutePriority priority = ExecutePriority::kNormal);

  /// The same options for a launch that returns only when the program has ended.
  ExecuteOptions Waiting() const;

  const std::string& GetRedirectOutput() const { return redirectOutput_; }
  const std::map<std::string, std::string>& GetEnvironment() const { return environment_; }
  ExecutePolicy GetPolicy() const { return policy_; }
  ExecutePriority GetPriority() const { return priority_; }
  /// Where to report; null when the caller does not want to know.
  int* GetExitCodeOut() const { return exitCode_; }
  std::atomic<int>* GetPidOut() const { return pid_; }

 private:
  std::string redirectOutput_;
  std::map<std::string, std::string> environment_;
  int* exitCode_ = nullptr;
  std::atomic<int>* pid_ = nullptr;
  ExecutePolicy policy_ = ExecutePolicy::kHideWindow;
  ExecutePriority priority_ = ExecutePriority::kNormal;
};

}  // namespace QZ
