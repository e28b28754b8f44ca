#pragma once

#include <memory>
#include <string>
#include <vector>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/engine/stop_options.h>
#include <qz/hypervisor/hypervisor_settings.h>
#include <qz/node/context.h>
#include <qz/node/execute_options.h>

namespace QZ {

class HypervisorImpl;

/// A hypervisor inside this process. Nodes launched in the same context join it:
///
///     QZ::Context context(0);
///     QZ::Hypervisor hypervisor(context, settings);
///     if (QZ::failed(hypervisor.Start())) return 1;
///     QZ::NodesLauncher launcher(context);
///
/// Construction opens the socket port: the context's when that is positive, else the settings', else any. A
/// failure goes to the context's error callback and leaves the hypervisor stopped. On a stopped hypervisor
/// `Start`, `ListenOnWebSocket`, `Link` and `Execute` give `kFail`. One thread at a time may use an object.
class QZ_API Hypervisor {
 public:
  /// With the settings file that `QZ_HYPERVISOR_SETTINGS` names, or else the defaults.
  explicit Hypervisor(const Context& context);
  Hypervisor(const Context& context, const HypervisorSettings& settings);
  /// Stops the hypervisor and waits for it. The processes that it launched are not ended.
  ~Hypervisor();
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  /// Starts the hypervisor's threads and waits until it is ready. `kNothingDone`, with the port, the second
  /// time.
  ResultCode Start(int& port);
  ResultCode Start();
  /// Waits until the hypervisor has stopped, for good. `kNothingDone` when `options` made it refuse.
  ResultCode Stop(const StopOptions& options = StopOptions());

  /// Opens the WebSocket port of the settings. `kNothingDone`, with the port, when it is open already.
  ResultCode ListenOnWebSocket(int& port);
  ResultCode ListenOnWebSocket();
  /// Links with the hypervisor at `host`. It waits for the connection, 10 s at most, and returns `kFail`,
  /// with a published error, when the target is out of reach; meanwhile this hypervisor goes on answering
  /// others.
  ResultCode Link(StringView host, int port);

  /// Launches a program, without a shell, as a child that knows this hypervisor's port.
  ResultCode Execute(StringView commandLine, const ExecuteOptions& options = ExecuteOptions());
  ResultCode ExecuteAndWait(StringView commandLine, const ExecuteOptions& options = ExecuteOptions());

  /// Adds the pools of `settings`, or the "pools" of `provisioning`, to every hypervisor of `group`; with an
  /// empty group, to this one. Returns at once: what is refused goes to the error callback.
  ResultCode AddProvisioning(const HypervisorSettings& settings, StringView group = {});
  ResultCode AddProvisioning(const JSON::JIStream& provisioning, StringView group = {});
  ResultCode RemoveProvisioning(StringView pool, StringView group = {});

  /// Changes who may monitor the grid through this hypervisor; the names may be patterns. A user may monitor
  /// wherever the list of some hypervisor of the grid names it. A removal reaches every linked hypervisor
  /// within a supervision pass, as the request below does, so a user that no other list names is refused all
  /// over the grid. Unlike the request, an addition is not announced: the linked hypervisors learn of it when
  /// they next link with this one, or when another change is announced.
  ResultCode AddMonitoringUsers(const std::vector<std::string>& users);
  ResultCode RemoveMonitoringUsers(const std::vector<std::string>& users);

  // The same for a hypervisor that listens on `port` of this machine. These print its answer, and return what
  // the command of the same name would exit with: 0 when done, 1 when nothing could be sent, 2 when the
  // request was refused and 99 when it timed out.

  static ResultCode AddProvisioning(int port, const HypervisorSettings& settings, StringView group = {});
  static ResultCode AddProvisioning(int port, const JSON::JIStream& provisioning, StringView group = {});
  static ResultCode RemoveProvisioning(int port, StringView pool, StringView group = {});
  static ResultCode AddMonitoringUsers(int port, const std::vector<std::string>& users);
  static ResultCode RemoveMonitoringUsers(int port, const std::vector<std::string>& users);
  /// A delayed stop, and one that waits for processes, return when the hypervisor has ended: with 1 when one
  /// of its processes ever failed, and with 0 when nothing listens in the first place.
  static ResultCode Stop(int port, const StopOptions& options = StopOptions());

 private:
  Context context_;
  std::unique_ptr<HypervisorImpl> impl_;
};

/// One hypervisor for the whole process, on any free port.
class QZ_API GlobalHypervisor {
 public:
  GlobalHypervisor() = delete;

  /// The first call starts it, and it runs until the process exits. Thread-safe. `kFail`, with null and 0 in
  /// the outputs, when that start failed.
  static ResultCode GetGlobalHypervisor(Context*& context, Hypervisor*& hypervisor, int& port);
};

}  // namespace QZ
