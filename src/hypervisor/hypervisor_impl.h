#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qz/core/result_code.h>
#include <qz/engine/stop_options.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ContextImpl;
class Engine;
class ExecuteOptions;
class HypervisorInterpreter;
class HypervisorSettingsImpl;

/// A hypervisor inside this process: its socket port, its engine and the interpreter of its messages.
///
/// Construction never throws. A failure is reported through the context and leaves the hypervisor stopped,
/// which `GetPort` tells. The members are for one owning thread, never for the hypervisor's own.
class HypervisorImpl {
 public:
  /// Opens the socket port and makes it the hypervisor address of `context`, which must outlive this object.
  /// Without `settings`, those that `QZ_HYPERVISOR_SETTINGS` names are used, or else the defaults.
  HypervisorImpl(ContextImpl& context, std::shared_ptr<HypervisorSettingsImpl> settings);
  /// Stops the hypervisor. The processes that it launched are left running.
  ~HypervisorImpl();

  /// `kFail` when the hypervisor is stopped; `kNothingDone`, with the port, once `Start` has run.
  ResultCode GetPort(uint32_t& port) const;
  /// What "restart" answers: the command line that started this hypervisor.
  void SetPresetName(std::string name);

  /// Runs the hypervisor on a thread of its own and waits until it is ready. Results as for `GetPort`.
  ResultCode Start(uint32_t& port);
  /// Runs the hypervisor on this thread until it stops, and returns the flags of that stop.
  uint32_t Run();
  /// Orders a stop. After `Start` it waits for the end, or returns `kNothingDone` when the stop is refused;
  /// it may also be called beside `Run`, and then returns at once.
  ResultCode Stop(const StopOptions& options = StopOptions());

  /// `kNothingDone`, with the port, when it listens already.
  ResultCode ListenOnWebSocket(uint32_t& port);
  /// Starts a link with another hypervisor. `kFail`, reported, when that one cannot be reached.
  ResultCode Link(const std::string& host, uint32_t port);
  /// Launches a program as a child of the hypervisor, and stores the exit code where the options say.
  ResultCode Execute(const std::string& commandLine, const ExecuteOptions& options);

  /// These only post the request. An empty `group` means this hypervisor.
  ResultCode AddProvisioning(const HypervisorSettingsImpl& settings, const std::string& group);
  ResultCode AddProvisioning(const JSON::JIStream& provisioning, const std::string& group);
  ResultCode RemoveProvisioning(const std::string& pool, const std::string& group);

  ResultCode AddMonitoringUsers(const std::vector<std::string>& users);
  ResultCode RemoveMonitoringUsers(const std::vector<std::string>& users);

 private:
  bool OpenSocketPort(HypervisorSettingsImpl& settings);
  ResultCode PostForGroup(JSON::JOStream request, const std::string& group);

  ContextImpl& context_;
  std::shared_ptr<Engine> engine_;
  /// Null after a failed construction.
  std::unique_ptr<HypervisorInterpreter> interpreter_;
  std::thread ioThread_;
};

}  // namespace QZ
