#pragma once

#include <optional>
#include <string>

namespace QZ::Testing {

/// Removes every variable that steers QZ or names a proxy, and puts this build's programs first on PATH.
void isolateEnvironment();

/// Sets a variable, or unsets it for nullopt, until the end of the scope. Make it before starting threads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace QZ::Testing
