#include "web_socket_worker.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "support/child_process.h"

namespace QZ::Testing {

int webSocketPortOf(ChildProcess& worker) {
  const std::string prefix = std::string(kListeningOn) + "ws://";
  while (const std::optional<std::string> line = worker.ReadLine()) {
    if (line->starts_with(prefix)) return std::stoi(line->substr(line->rfind(':') + 1));
  }
  throw std::runtime_error("the worker does not listen");
}

}  // namespace QZ::Testing
