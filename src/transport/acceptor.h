#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "transport/connection_quota.h"
#include "transport/socket_pool.h"

namespace QZ {

class Socket;

/// A listening socket borrowed from the SocketPool, and given back on destruction.
class Acceptor {
 public:
  /// Listens on `port` (0: any); null when that fails. With `secure`, accepted sockets run TLS. A connection
  /// for which one of `quotas` has no place is reset at once; the socket of another holds its places.
  static std::unique_ptr<Acceptor> Create(int port, bool secure, bool loopback,
                                          std::vector<ConnectionQuota*> quotas = {});
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();

  /// One pending connection, or null; does not wait for one. A process that is out of descriptors closes the
  /// connection instead, so that its peer learns of it and the handle does not stay readable. Connections
  /// that the quotas refuse are skipped, up to kMaxRefusalsPerCall; the handle then stays readable.
  std::unique_ptr<Socket> Accept();

  /// Hears why a connection was refused, in words for an operator, on the thread that accepts: once a second
  /// at most, with the count of those not told.
  using RefusalReport = std::function<void(const std::string& why)>;
  void SetRefusalReport(RefusalReport report) { report_ = std::move(report); }

  /// Readable while a connection is pending.
  int GetHandle() const { return socket_.handle; }
  int GetPort() const { return socket_.port; }

 private:
  /// Refusing costs as much as accepting, and the caller's other work gets its turn after so many.
  static constexpr int kMaxRefusalsPerCall = 64;

  Acceptor(ListeningSocket socket, bool secure, std::vector<ConnectionQuota*> quotas)
      : socket_(socket), secure_(secure), quotas_(std::move(quotas)) {}

  void RefuseNewcomer();
  /// The places of the connection in every quota, or nothing when one of them has none.
  std::optional<std::vector<ConnectionQuota::Ticket>> Admit(int connection);
  void Report(const std::string& why);

  ListeningSocket socket_;
  const bool secure_;
  const std::vector<ConnectionQuota*> quotas_;
  RefusalReport report_;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReportTime_;
  std::size_t untold_ = 0;
  /// Given up for a moment to take a connection that is to be refused.
  Platform::Descriptor spare_ = Platform::reserveDescriptor();
};

}  // namespace QZ
