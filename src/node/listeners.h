#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/core/result_code.h>
#include <qz/node/connection_type.h>

namespace QZ {

class Connector;
class ErrorPublisher;
class HypervisorLink;
class ListenEndpoint;
class NodeCore;

/// The endpoints on which a node accepts direct connections. They are opened by the thread that starts the
/// node and later by its compute thread; the const members may be called from any.
class Listeners {
 public:
  Listeners(NodeCore& core, const HypervisorLink& link, const ErrorPublisher& errors);
  /// Frees the ports that were reserved and never listened on.
  ~Listeners();

  /// Reserves a port of each range in the settings. Returns what could not be done; empty on success.
  std::string ReservePorts();
  /// Opens the endpoints that the settings ask for. Returns what could not be done; empty on success.
  std::string OpenConfigured();

  /// Opens one endpoint as the settings or, where they are silent, `request` say. Its "listen!" goes into
  /// `descriptor`, after a failure too. `kNothingDone` when it is open already.
  ResultCode Listen(ConnectionType type, const JSON::JIStream& request, JSON::JOStream& descriptor);

  /// The "listen!" of every open endpoint.
  std::vector<JSON::JOStream> Declare() const;
  /// Empty when the node does not listen that way.
  std::string GetUrl(ConnectionType type) const;

 private:
  struct Endpoint {
    JSON::JOStream descriptor;
    std::string url;
  };
  /// The settings' ports for one kind of listener; a single one once it has been reserved.
  struct Ports {
    std::string range;
    int reserved = 0;
  };

  bool ReservePortFromRange(Ports& ports) const;
  ResultCode ListenOnSharedMemory(JSON::JOStream& descriptor);
  ResultCode ListenOnPort(ConnectionType type, const JSON::JIStream& request, JSON::JOStream& descriptor);
  ListenEndpoint DescribeWebSocket(int port, bool secure) const;
  void Add(ConnectionType type, std::shared_ptr<Connector> connector, const ListenEndpoint& endpoint,
           JSON::JOStream& descriptor);
  bool IsOpen(ConnectionType type) const;

  NodeCore& core_;
  const HypervisorLink& link_;
  const ErrorPublisher& errors_;
  Ports socketPorts_;
  Ports webSocketPorts_;

  mutable std::mutex mutex_;
  std::map<ConnectionType, Endpoint> open_;
};

}  // namespace QZ
