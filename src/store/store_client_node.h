#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "node/library_node.h"
#include "store/store_reader.h"
#include "store/store_writer.h"

namespace QZ {

/// A client's connection to its master. It keeps the master table up to date, and carries requests from any
/// thread but its own.
class StoreClientNode final : public LibraryNode {
 public:
  /// What the master gave the client. Without a heap, values travel inline and there is no version record.
  struct Session {
    std::uint32_t slot = 0;
    StoreHeap heap;
    StoreValue versionRecord;
  };

  /// Given an answer after its first byte. It runs on the thread that made the request.
  using AnswerReader = std::function<ResultCode(StoreReader& answer)>;

  /// `onReset` runs on the node's thread when the store has been reset, and must not make requests.
  StoreClientNode(std::string_view store, bool replicated, MasterTable& masters,
                  std::function<void()> onReset);
  ~StoreClientNode() override { StopAndJoin(); }

  /// Starts the node and opens a session with the master that `criterion` selects.
  bool Open(ContextImpl& context, const Criterion& criterion, int timeoutMs);
  /// Constant once `Open` has succeeded.
  const Session& GetSession() const { return session_; }

  /// Does not wait.
  ResultCode Send(StoreWriter& message);
  /// Waits for the end of a request that has no answer; `kFail` when it ended with the connection. Once the
  /// request is on its way, and before the wait, it runs `meanwhile`, if the request could be sent.
  ResultCode Perform(StoreWriter& request, const std::function<void()>& meanwhile = {});
  /// Waits for the answer; gives `kFail` without one, else the failure to read it, else what `read` gives.
  ResultCode Ask(StoreWriter& request, const AnswerReader& read);

  ResultCode OnBinary(const Binary& bytes, Channel& channel) override;

 private:
  ResultCode OnConnected(BinaryReader& source);
  void ReadMasters(StoreReader& in);

  const std::string poolName_;
  const bool replicated_;
  MasterTable& masters_;
  const std::function<void()> onReset_;
  NodeId master_;
  Session session_;
  std::atomic<bool> connected_ = false;
};

}  // namespace QZ
