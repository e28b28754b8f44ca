#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <qz/core/export.h>

namespace QZ {

/// Sends large buffers to a ParallelSocketListener over several TCP connections at once, beside the message
/// engine. Thread-safe, except that Connect must not run concurrently with itself.
class QZ_API ParallelSocket {
 public:
  /// Told, on a connection's thread, of each buffer to which the listener gave a status other than 0.
  using ErrorCallback = std::function<void(uint64_t id, uint64_t status)>;

  /// Stopped until Connect succeeds.
  ParallelSocket();
  ParallelSocket(const ParallelSocket&) = delete;
  ParallelSocket& operator=(const ParallelSocket&) = delete;
  /// Abandons what is still pending.
  ~ParallelSocket();

  /// True once the first connection stands, or when already connected. A buffer is cut into at most one piece
  /// for each connection, none smaller than `minimumPieceSize`.
  bool Connect(const char* host, int port, int connections, uint64_t minimumPieceSize);

  /// Queues a buffer; false when stopped. The bytes are not copied: keep them until Wait is true. Buffers in
  /// flight at the same time need different ids.
  bool SendBuffer(uint64_t id, const char* data, uint64_t size);

  /// Waits (-1: without limit) until every piece is acknowledged or the socket has stopped, which it does
  /// when the listener is lost or refuses every connection. True only when every piece was acknowledged:
  /// false when the time ran out, and when the socket stopped with pieces that never will be.
  bool Wait(int milliseconds);

  void SetOnError(ErrorCallback callback);
  ErrorCallback GetOnError() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace QZ
