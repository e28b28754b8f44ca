#pragma once

#include <memory>
#include <string>

#include "transport/byte_stream.h"
#include "transport/open_ssl.h"

namespace QZ {

/// TLS on top of any other layer, TLS included.
///
/// OpenSSL sees only two memory buffers, which we fill from the lower layer and empty into it. So it never
/// touches a descriptor, and a write never has to be repeated: what was encrypted is held until it has left.
class TlsSession final : public ByteStream {
 public:
  /// Begins the handshake of `ssl`, which is set up as a client or a server. Null when that fails.
  static std::unique_ptr<TlsSession> Start(SslPointer ssl, std::unique_ptr<ByteStream> lower);

  /// Sends the close notification, if there is room for it.
  ~TlsSession() override;

  int Read(void* buffer, size_t size) override;
  int Write(std::span<const ConstBuffer> buffers) override;
  bool Flush() override;

  bool HasBufferedInput() const override;
  bool HasBufferedOutput() const override;
  bool IsHandshaking() const override;

 private:
  TlsSession(SslPointer ssl, std::unique_ptr<ByteStream> lower);

  void ContinueHandshake();
  size_t Decrypt(char* buffer, size_t size);
  bool Encrypt(std::string_view bytes);
  bool PullRecords();
  void NoteFailure(int result);

  const OpenSsl& api_ = *OpenSsl::Get();
  const std::unique_ptr<ByteStream> lower_;
  const SslPointer ssl_;
  BIO* const received_;  // Both belong to ssl_.
  BIO* const produced_;
  std::string unsent_;  // Taken from produced_, and refused by the lower layer so far.
  bool ended_ = false;  // Closed by the peer, or broken.
};

}  // namespace QZ
