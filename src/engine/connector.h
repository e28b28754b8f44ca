#pragma once

#include <memory>
#include <vector>

namespace QZ {

class Output;

/// A source of incoming connections. Give it to `Engine::AddConnector`; the I/O thread does the rest.
class Connector {
 public:
  virtual ~Connector() = default;

  /// The descriptor that becomes readable when somebody connects, or -1.
  virtual int GetDescriptor() const = 0;
  /// Called once per round: the connections that have arrived. `readable` is the state of the descriptor.
  virtual std::vector<std::shared_ptr<Output>> Poll(bool readable, double now) = 0;
};

}  // namespace QZ
