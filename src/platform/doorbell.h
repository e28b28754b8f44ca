#pragma once

#include <string_view>

#include "platform/descriptor.h"

namespace QZ::Platform {

/// Lets a process end another's wait in a Poller, knowing only a name. Each user has names of its own, which
/// vanish with their holder. A ring may be lost (the name was taken, the two processes live in different
/// network namespaces), so whoever waits for one also needs a time-out.
class Doorbell {
 public:
  /// Answers to `name`.
  explicit Doorbell(std::string_view name);

  /// Readable while a ring has not been answered; -1 when the system refused the descriptor.
  int GetDescriptor() const { return socket_.Get(); }
  /// Takes one ring. Never blocks.
  void Answer() const;
  /// Rings the bell that answers to `name`, and is false when there is none. Never blocks.
  bool Ring(std::string_view name) const;

 private:
  Descriptor socket_;
};

}  // namespace QZ::Platform
