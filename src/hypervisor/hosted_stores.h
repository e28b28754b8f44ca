#pragma once

#include <string>

#include "store/master_store_registry.h"

namespace QZ {

class HypervisorGrid;
class MessageRouter;
class Monitoring;
struct HypervisorCore;
struct IncomingMessage;

/// The masters of the replicated stores that the nodes of this hypervisor use.
class HostedStores {
 public:
  struct Needs {
    HypervisorCore& core;
    HypervisorGrid& grid;
    Monitoring& monitoring;
  };

  explicit HostedStores(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

  /// Starts the master of `store`, unless it runs already.
  void EnsureMaster(const std::string& store);

 private:
  void HandleStoreGet(const IncomingMessage& message);

  Needs parts_;
  MasterStoreRegistry storeMasters_;
};

}  // namespace QZ
