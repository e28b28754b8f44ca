#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace QZ {

/// Asks the scaler of a deployment with process services for more or fewer nodes, and remembers what it has
/// asked for, so that no demand is sent twice. What becomes of a demand is not looked at. Not thread-safe.
class ExternalScaler {
 public:
  using CommandRunner = std::function<void(const std::string& commandLine)>;

  /// In `testMode` a script, run once for each node to add, stands for the scaler.
  ExternalScaler(bool testMode, CommandRunner run);

  /// Asks for `number` nodes of the pool in all, unless as many were asked for before.
  void RequestScaleOut(int32_t number, std::string_view pool, std::string_view reason);
  /// Asks for one node less than last time, naming the pod to remove.
  void RequestScaleIn(std::string_view pool, std::string_view reason, std::string_view podId);

 private:
  struct Demand {
    std::string_view action;
    int32_t number = 0;
    std::string_view pool;
    std::string_view reason;
    std::optional<std::string_view> podId;
  };

  std::string WriteBody(const Demand& demand) const;
  void Send(const Demand& demand) const;
  void RunTestScript();

  const bool testMode_;
  const CommandRunner run_;
  std::map<std::string, int32_t> lastAsked_;
  /// Also counts the requests that send nothing.
  uint64_t requestCount_ = 0;
  uint32_t randomState_;
};

}  // namespace QZ
