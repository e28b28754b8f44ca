#pragma once

#include <memory>
#include <string>
#include <vector>

#include <qz/core/json/jistream.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace QZ::Testing {

/// Runs `QZHypervisor` with these arguments, to its end.
Outcome runCommand(const Arguments& arguments, const Variables& variables = {});

/// A pool object whose nodes run `commandLine`, however busy the machine is. `members` are further JSON
/// members.
std::string launchedPool(const std::string& name, const std::string& commandLine,
                         const std::string& members = {});
/// The pool "echo" of the example worker.
std::string echoPool(const std::string& members = {});
/// The settings member "processProvisioning", with these pool objects.
std::string provisioningOf(const std::vector<std::string>& pools, const std::string& strategy = "on-premise");
/// A settings file with these JSON members. Unless they hold a "network" section, it listens on loopback
/// only.
std::string settingsOf(const std::string& members = {});

/// A loopback port that no other test is given, yet on which a hypervisor can listen, also several in turn.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int Number() const { return number_; }
  std::string Text() const { return std::to_string(number_); }

 private:
  int socket_;
  int number_ = 0;
};

struct HypervisorOptions {
  /// The members of the settings file, as for `settingsOf`.
  std::string settings{};
  /// Also listen on a free WebSocket port.
  bool webSocket = false;
  /// 0 is any free one; take a fixed one from a `ReservedPort`.
  int port = 0;
  /// Further options of the start command.
  Arguments arguments{};
  Variables variables{};
  /// Another copy of the program than this build's.
  std::string program{};
};

/// A real `QZHypervisor start` on loopback, which listens once the constructor has returned, or else throws:
///
///     HypervisorProcess hypervisor({.settings = provisioningOf({echoPool()})});
///     EXPECT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).output, "hi\n");
///
/// At the end of the scope it is stopped in good order, so that the sanitizers have their say, and whatever
/// it leaves in its process group is killed.
class HypervisorProcess {
 public:
  explicit HypervisorProcess(const HypervisorOptions& options = {});
  ~HypervisorProcess();

  int Port() const { return port_; }
  int WebSocketPort() const { return webSocketPort_; }
  /// "127.0.0.1:port" and "ws://127.0.0.1:port".
  std::string Address() const;
  std::string WebSocketAddress() const;
  /// What a program needs in its environment to find this hypervisor.
  Variables ClientVariables() const { return {{"QZ_HYPERVISOR_PORT", std::to_string(port_)}}; }

  /// Its output holds the errors that it published, and the output of what it launched.
  ChildProcess& Process() { return *process_; }
  [[nodiscard]] bool WaitForOutput(const std::string& text) { return process_->WaitForOutput(text); }
  /// Holds the settings file, whose name has a blank in it; tests may add their own files.
  const TempDir& Folder() const { return folder_; }
  const std::string& SettingsPath() const { return settingsPath_; }

  /// Runs `QZHypervisor name port arguments...`.
  Outcome Command(const std::string& name, const Arguments& arguments = {},
                  const Variables& variables = {}) const;
  /// Sends a JSON request from this process, as the commands do, and returns the answer, if any.
  std::string Ask(const std::string& request) const;
  /// The answer to "graph".
  JSON::JIStream Graph() const;
  /// The elements of its "nodes" that belong to `pool`.
  std::vector<JSON::JIStream> NodesOf(const std::string& pool) const;

 private:
  int ReadPort(const std::string& announcement);

  TempDir folder_;
  std::string settingsPath_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int webSocketPort_ = 0;
};

}  // namespace QZ::Testing
