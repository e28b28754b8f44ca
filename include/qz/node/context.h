#pragma once

#include <functional>
#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

class ContextImpl;
class Granting;

/// Whether a socket link to the hypervisor uses TLS.
enum class Secured { kNo = 0, kYes = 1 };

/// Says which hypervisor the nodes started in it belong to, and receives their errors.
///
/// Making a context connects nothing: each node opens its own link when it is launched. Copies share one
/// context, which lives as long as any copy, launcher or started node refers to it. Thread-safe.
class QZ_API Context {
 public:
  /// Asked, on a node's compute thread, whenever the hypervisor or a peer wants the node's credentials. Any
  /// result but `kOk` means that there are none.
  using GrantingCallback = std::function<ResultCode(const Granting& granting, ZRTUnicodeString& serviceUrl,
                                                    ZRTUnicodeString& serviceTicket)>;
  /// `prefix` reads as in `2026-05-06 07:08:09.000042 [Praxwell] [pid: 4242] ERROR: `: the local time to the
  /// microsecond, the category in brackets, the process id, and "] ERROR: " with its final blank. `message`
  /// is the whole text as it was published, line feeds included: whoever writes it as one line of a console
  /// or a file escapes its control characters there, since many messages echo what peers sent.
  using ErrorCallback = std::function<void(const StringView& prefix, const StringView& message)>;

  /// The hypervisor that `QZ_HYPERVISOR_PORT` names, as it does in every process that a hypervisor launches.
  Context();
  /// The hypervisor on this machine's `port`.
  explicit Context(int port);
  /// A hypervisor reached by socket.
  Context(StringView host, int port, Secured secured);
  /// A hypervisor reached by WebSocket. `secure` chooses the scheme unless `address` already has one.
  Context(StringView address, bool secure, GrantingCallback grantingCallback = {});
  /// For the library's own use.
  explicit Context(std::shared_ptr<ContextImpl> impl);

  /// Whether the environment names a hypervisor, and on which port. Nothing is connected to find out.
  static bool HasHypervisor();
  static bool HasHypervisor(int& port);

  /// True for a context whose nodes talk to each other by URL alone.
  bool NoHypervisor() const;

  /// Installs the one callback that receives the errors which an operator should see; without it they reach
  /// only the log and the hypervisor. It is called on any thread, one call at a time, and the callback that
  /// it replaces is no longer running when this returns.
  ResultCode RegisterErrors(const ErrorCallback& callback);
  /// The same with prefix and message joined.
  ResultCode RegisterErrors(const std::function<void(const ZRTUnicodeString& line)>& callback);

  /// For the library's own use.
  const std::shared_ptr<ContextImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<ContextImpl> impl_;
};

}  // namespace QZ
