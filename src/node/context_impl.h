#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qz/node/context.h>
#include <qz/node/private_services.h>

#include "auth/identity_services.h"
#include "engine/client_id.h"
#include "node/started_nodes.h"
#include "system/process_registry.h"

namespace QZ {

class AuthenticationClient;
class ConnectionInfos;
struct TicketQuery;

/// The category of the errors that the library publishes itself.
inline constexpr std::string_view kErrorCategory = "Praxwell";

/// What the copies of a `Context` share. Make it with `std::make_shared`: started nodes keep it alive.
/// Thread-safe.
class ContextImpl : public std::enable_shared_from_this<ContextImpl>, public IdentityServices {
 public:
  enum class Link { kSocket, kWebSocket };

  struct ServiceTicket {
    std::string serviceUrl;
    std::string ticket;
  };

  /// An empty address stands for the one that `QZ_HYPERVISOR_PORT` gives.
  explicit ContextImpl(std::string address = {}, Link link = Link::kSocket,
                       Context::GrantingCallback grantingCallback = {});
  /// Flushes the log of the process.
  ~ContextImpl() override;

  // The hypervisor.

  static std::string GetDefaultAddress();
  virtual bool NoHypervisor() const { return false; }
  bool IsSocketLink() const { return link_ == Link::kSocket; }
  std::string GetHypervisorAddress() const;
  /// When the address came from `QZ_HYPERVISOR_PORT` and that holds neither a port nor an http or https URL,
  /// or is not set: why it names no hypervisor, and what it must hold. For such a URL without a port, the
  /// port that it stands for. Empty otherwise.
  std::string DescribeAddressFault() const;
  /// -1 when the address names none.
  int GetHypervisorPort() const;
  /// For the hypervisor itself, once it listens. `host` counts only with TLS, whose certificate must match
  /// it.
  void SetHypervisorAddress(std::string_view host, int port, bool secured);
  /// Whether two nodes of one process may exchange messages in memory, and whether processes must use
  /// sockets.
  bool OverridesFlagA() const { return true; }
  bool OverridesFlagB() const { return false; }

  // Errors.

  void RegisterErrors(Context::ErrorCallback callback);
  /// Hands the callback `message` as it is. Does nothing without a callback.
  void PublishError(std::string_view message, std::string_view category = kErrorCategory);

  // Nodes and processes.

  StartedNodes& GetStartedNodes() { return startedNodes_; }
  void SetBinarySentObserver(PrivateServices::BinarySentObserver observer);
  PrivateServices::BinarySentObserver GetBinarySentObserver() const;

  /// Launches a process that finds this context's hypervisor, unless the request names another.
  LaunchResult Execute(LaunchRequest request);
  /// The processes launched with an `onEnd` sink.
  ProcessRegistry& GetProcessRegistry() { return processes_; }

  // Authentication.

  /// Nothing when there is no granting callback, or it does not answer `kOk`.
  std::optional<ServiceTicket> CallGrantingCallback(const Granting& granting);
  void SetHttpGetter(PrivateServices::HttpGetter getter);
  /// Asks the CAS server whom `ticket` stands for, and blocks meanwhile; gives its answer in `casAnswer` and
  /// returns the result of the HTTP request. Any thread; the HTTP getter may run on several at once.
  int FetchTicketVerdict(const std::string& keywardUrl, const std::string& serviceUrl,
                         const std::string& ticket, double timeoutInSeconds, std::string& casAnswer);
  /// The same, read as an identity. Null when it vouches for nobody.
  /// `status` receives the result of the HTTP request, if one is made.
  std::unique_ptr<ConnectionInfos> ValidateProxyTicket(const std::string& keywardUrl,
                                                       const std::string& serviceUrl,
                                                       const std::string& ticket, const std::string& host,
                                                       int& status, double timeoutInSeconds);
  /// The same through the authentication node, without waiting: the owner of `client` gets the verdict. False
  /// when nothing was asked.
  static bool RequestAuthentication(AuthenticationClient& client, ClientId requester,
                                    const TicketQuery& query);
  /// The identity in a CAS server's answer; null when there is none.
  std::unique_ptr<ConnectionInfos> CreateConnectionInfos(const std::string& keywardUrl,
                                                         const std::string& serviceUrl,
                                                         const std::string& host, std::string_view casAnswer);
  /// Through a temporary node of this context; failures are published.
  std::string ResolveServiceURL(const ServiceQuery& query) override;
  std::optional<JSON::JIStream> RequestServiceSecret() override;

 private:
  const Link link_;
  const Context::GrantingCallback grantingCallback_;
  StartedNodes startedNodes_;
  ProcessRegistry processes_;

  mutable std::mutex mutex_;  ///< Guards the next four.
  std::string address_;
  /// The value of `QZ_HYPERVISOR_PORT` that gave the address, if it did.
  std::optional<std::string> portVariable_;
  PrivateServices::BinarySentObserver binarySentObserver_;
  PrivateServices::HttpGetter httpGetter_;

  /// These guard nothing but the promise that each callback runs one call at a time.
  std::mutex grantingTurn_;
  std::recursive_mutex errorTurn_;
  std::shared_ptr<const Context::ErrorCallback> errorCallback_;
};

/// Its nodes connect to no hypervisor, and reach each other by URL.
class NoHypervisorContextImpl final : public ContextImpl {
 public:
  bool NoHypervisor() const override { return true; }
};

std::shared_ptr<ContextImpl> CreateNoHypervisorContextImpl();

/// Where the CAS server at `keywardUrl` says whom `ticket` stands for.
std::string makeValidationUrl(const std::string& keywardUrl, const std::string& serviceUrl,
                              const std::string& ticket);

/// A time-out as the waits take it: cut to whole milliseconds, never negative, and never overflowing.
int toMilliseconds(double seconds);

}  // namespace QZ
