#pragma once

#include <cstddef>
#include <span>

namespace QZ {

/// One piece of a gathered write.
struct ConstBuffer {
  const void* data;
  size_t size;
};

/// One layer of a connection: TCP, or TLS on top of another layer. No call blocks or raises SIGPIPE.
class ByteStream {
 public:
  /// What Read and Write return once the connection is closed or broken.
  static constexpr int kLost = -1;

  virtual ~ByteStream() = default;

  /// The count read; 0 when nothing is available yet.
  virtual int Read(void* buffer, size_t size) = 0;
  /// The count taken from the front of `buffers`; 0 when there is no room yet.
  virtual int Write(std::span<const ConstBuffer> buffers) = 0;
  /// Passes on what Write took and still holds, as far as there is room. False when the connection is lost.
  virtual bool Flush() = 0;

  virtual bool HasBufferedInput() const = 0;
  virtual bool HasBufferedOutput() const = 0;
  virtual bool IsHandshaking() const = 0;
};

}  // namespace QZ
