#pragma once

#include <memory>
#include <string>

namespace QZ {

class ByteStream;

/// The process's one TLS context, on OpenSSL 3, which is loaded on first use. Thread-safe.
class TlsLibrary {
 public:
  TlsLibrary() = delete;

  /// False when the libraries cannot be loaded, and after a failed InitServer.
  static bool IsAvailable();

  /// Installs the server's certificate and key from two PEM files or, when `privateKeyPath` is empty, from
  /// one PKCS#12 bundle without a password. Only the first call counts: later ones return its result. A
  /// failure ends TLS for the whole process.
  static bool InitServer(const std::string& certificatePath, const std::string& privateKeyPath);

  /// A server session on top of `lower`, which it owns from now on. Null when it cannot be started.
  static std::unique_ptr<ByteStream> Accept(std::unique_ptr<ByteStream> lower);

  /// The same for a client, which always checks the server's chain against the default trust store and its
  /// certificate against `host`, a name or an IP address.
  static std::unique_ptr<ByteStream> Connect(std::unique_ptr<ByteStream> lower, const std::string& host);
};

}  // namespace QZ
