#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <qz/core/export.h>

namespace QZ {

/// Receives the buffers of ParallelSockets straight into memory that its owner provides.
/// The callbacks run on the listener's threads, never two at once.
///
/// Any peer may connect, so what unfinished buffers may hold is bounded: a piece that would begin a buffer
/// beyond 1,024 unfinished ones, or take the sizes of the unfinished ones together past 4 GiB, closes its
/// connection unread. A buffer is given up once every connection that carried a piece of it has ended, and
/// so is every unfinished one at Stop. Each connection has a thread of its own: a connection beyond 512, or
/// beyond 128 from one address, is refused at once, and one that sends nothing for 60 s is closed. A sender
/// closes its own idle connections well before that.
class QZ_API ParallelSocketListener {
 public:
  /// Gives the place for a buffer of `size` bytes, or null to have it discarded. `size` comes from the peer.
  /// The place must stay valid until the buffer is completed or given up.
  using Allocate = std::function<char*(uint64_t id, uint64_t size)>;
  /// The same, and sets the status (0 at first) that the sender gets with the buffer's last piece.
  using AllocateWithStatus = std::function<char*(uint64_t id, uint64_t size, uint64_t& status)>;
  /// Every byte has arrived; the listener no longer touches the buffer.
  using Completed = std::function<void(uint64_t id)>;
  /// The buffer will not be completed, and the listener no longer touches it: its place may be freed.
  using Abandoned = std::function<void(uint64_t id)>;

  /// A null buffer gives the sender status 1.
  ParallelSocketListener(Allocate allocate, Completed completed, Abandoned abandoned = {});
  ParallelSocketListener(AllocateWithStatus allocate, Completed completed, Abandoned abandoned = {});
  ParallelSocketListener(const ParallelSocketListener&) = delete;
  ParallelSocketListener& operator=(const ParallelSocketListener&) = delete;
  ~ParallelSocketListener();

  /// Listens, on every interface, on the first free port of a list such as "2000-2010,3000" (0: any).
  /// Returns that port, or -1. A listener that already listens returns its port.
  int Listen(const std::string& ports);

  /// Closes every connection and gives up unfinished buffers. Not to be called from a callback.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace QZ
