#include "support/journal.h"

#include <utility>

#include "support/wait.h"

namespace QZ::Testing {

void Journal::Add(std::string line) const {
  {
    const std::lock_guard lock(state_->mutex);
    state_->lines.push_back(std::move(line));
  }
  ringWaiters();
}

std::vector<std::string> Journal::Lines(std::string_view prefix) const {
  std::vector<std::string> lines;
  const std::lock_guard lock(state_->mutex);
  for (const std::string& line : state_->lines) {
    if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

std::size_t Journal::Count(std::string_view text) const {
  std::size_t count = 0;
  const std::lock_guard lock(state_->mutex);
  for (const std::string& line : state_->lines) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

bool Journal::WaitFor(std::string_view text, std::size_t count) const {
  return waitForRing([&] { return Count(text) >= count; });
}

}  // namespace QZ::Testing
