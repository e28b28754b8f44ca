#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <qz/engine/channel.h>
#include <qz/log/trace_context.h>

#include "engine/client.h"
#include "transport/header_word.h"

namespace QZ {

/// What the copies of one `Channel` share.
class ChannelImpl {
 public:
  /// The channel of a message from `sender`. It keeps the engine alive.
  static Channel Create(Engine& engine, Client sender, std::uint64_t header, TraceContext trace);
  /// Null for a default-constructed channel.
  static ChannelImpl* Of(const Channel& channel) { return channel.impl_; }

  Engine& GetEngine() const { return *engine_; }
  const Client& GetClient() const { return client_; }
  std::uint64_t GetHeader() const { return header_; }
  /// Whether this channel will end a request.
  bool IsRequest() const { return HeaderWord::GetType(header_) == HeaderType::kRequest; }
  const TraceContext& GetTraceContext() const { return trace_; }

  /// Takes the request away from this channel, which then no longer ends it. Pushing the header back into
  /// the engine's input resumes the request.
  std::uint64_t TakeRequestHeader();

  /// From now on the requester's interrupt reaches this channel, which is that of a request.
  void MakeInterruptible();
  /// Interrupts the channel and every interruption chained to it.
  void MarkInterrupted(InterruptReason reason);
  /// Keeps `interruption` to fire it with the channel, or fires it at once.
  void AddChainedInterruption(std::shared_ptr<InterruptionImpl> interruption);

  /// A new handle, or a default-constructed one when the last handle is already on its way out.
  Channel TryShare();
  /// Turns `channel` into the channel of the same sender's next message, which saves an allocation for each
  /// message of a stream. False, and nothing changes, when somebody kept a copy or it has work to finish.
  static bool TryReuse(Channel& channel, const Client& sender, std::uint64_t header, TraceContext& trace);
  /// Lets go of `channel` once its message has been handled. The end of a request is sent then, as the
  /// release of the last handle would; a channel that nobody else holds is kept, for `TryReuse`.
  static void Release(Channel& channel);

 private:
  friend class Channel;

  ChannelImpl(std::shared_ptr<Engine> engine, Client sender, std::uint64_t header, TraceContext trace);
  ~ChannelImpl();

  ResultCode Answer(const Binary& payload);
  void SendEndOfRequest(std::uint32_t number);

  std::atomic<std::uint32_t> references_ = 1;
  std::atomic<InterruptReason> reason_ = InterruptReason::kNone;
  std::atomic<std::uint64_t> header_;
  const std::shared_ptr<Engine> engine_;
  const Client client_;
  TraceContext trace_;

  std::mutex mutex_;  ///< Guards the chain, and makes interrupting and chaining exclusive.
  std::vector<std::shared_ptr<InterruptionImpl>> chained_;
};

}  // namespace QZ
