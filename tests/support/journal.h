#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace QZ::Testing {

/// Lines that any thread may add and a test can wait for. Copies share them, so a journal can outlive
/// whatever writes to it.
class Journal {
 public:
  void Add(std::string line) const;

  /// The lines that begin with `prefix`, without it.
  std::vector<std::string> Lines(std::string_view prefix = {}) const;
  /// How many lines hold `text` anywhere.
  std::size_t Count(std::string_view text) const;
  /// Waits until that many lines hold `text`.
  [[nodiscard]] bool WaitFor(std::string_view text, std::size_t count = 1) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace QZ::Testing
