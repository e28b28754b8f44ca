#include <qz/node/execute_options.h>

namespace QZ {

ExecuteOptions::ExecuteOptions(ExecutePolicy policy) : policy_(policy) {}

ExecuteOptions::ExecuteOptions(int& exitCode) : exitCode_(&exitCode) {}

ExecuteOptions::ExecuteOptions(int& exitCode, std::atomic<int>& pid) : exitCode_(&exitCode), pid_(&pid) {}

ExecuteOptions::ExecuteOptions(StringView redirectOutput) : redirectOutput_(redirectOutput) {}

ExecuteOptions::ExecuteOptions(StringView redirectOutput, int& exitCode, ExecutePolicy policy,
                               ExecutePriority priority)
    : ExecuteOptions(redirectOutput, exitCode, {}, policy, priority) {}

ExecuteOptions::ExecuteOptions(StringView redirectOutput, int& exitCode,
                               const EnvironmentVariables& environment, ExecutePolicy policy,
                               ExecutePriority priority)
    : redirectOutput_(redirectOutput), exitCode_(&exitCode), policy_(policy), priority_(priority) {
  for (const auto& [name, value] : environment) environment_.emplace(toUtf8String(name), toUtf8String(value));
}

ExecuteOptions ExecuteOptions::Waiting() const {
  ExecuteOptions waiting = *this;
  waiting.policy_ = policy_ | ExecutePolicy::kWait;
  return waiting;
}

}  // namespace QZ
