#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace QZ {

/// Remembers the recent failures of programs, so that one which keeps failing is not started for ever.
class RespawnHistory {
 public:
  static constexpr std::size_t kMaxFailures = 5;
  static constexpr int kWindowInSeconds = 60;

  /// Notes a failure at `now`. False, and nothing is noted, when it makes `kMaxFailures` within the window.
  bool AdmitFailure(const std::string& commandLine, double now);

 private:
  struct Failure {
    std::string commandLine;
    double time = 0;
  };

  std::deque<Failure> failures_;
};

}  // namespace QZ
