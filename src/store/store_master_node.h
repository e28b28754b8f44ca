#pragma once

#include <optional>
#include <string_view>

#include "node/library_node.h"
#include "store/client_requests.h"
#include "store/replication.h"
#include "store/simple_requests.h"

namespace QZ {

/// One master of a store: it holds the data, and routes each message to the part that serves it.
class StoreMasterNode final : public LibraryNode {
 public:
  /// Starts serving. A master goes by the address of the context's hypervisor, unless it is given an
  /// `identity`, which it then also has as its identifier in the pool.
  StoreMasterNode(ContextImpl& context, std::string_view store,
                  const std::optional<HypervisorAddress>& identity = std::nullopt);
  ~StoreMasterNode() override;

  LocalStore& GetStore() { return store_; }

  ResultCode OnBinary(const Binary& bytes, Channel& channel) override;
  void OnNodeDisconnect(const ChannelId& peer) override;

 private:
  StoreMasterNode(const std::string& name, const HypervisorAddress& identity, const NodeSettings& settings);

  ResultCode Dispatch(const Binary& bytes, const Channel& channel);
  bool MustWait(StoreOpcode opcode, const StoreRequest& request);
  ResultCode Route(StoreOpcode opcode, StoreRequest& request);

  LocalStore store_;
  MasterPeers peers_;
  Replication replication_;
  ClientRequests clients_;
  SimpleRequests simple_;
};

}  // namespace QZ
