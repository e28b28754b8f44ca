#include "support/hypervisor_process.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "hypervisor/client/requests.h"
#include "support/json_text.h"
#include "support/locations.h"

namespace QZ::Testing {
namespace {

Arguments joined(Arguments first, const Arguments& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

JSON::JOStream objectOf(const std::string& members) { return JSON::JOStream(parseJson("{" + members + "}")); }

}  // namespace

Outcome runCommand(const Arguments& arguments, const Variables& variables) {
  return run(joined({binPath("QZHypervisor")}, arguments), variables);
}

std::string launchedPool(const std::string& name, const std::string& commandLine,
                         const std::string& members) {
  auto pool = JSON::JOStream()
                  .Add("names", std::vector{name})
                  .Add("ignoreOverload", true)
                  .Add("launcher", JSON::JOStream().Add("executable", commandLine));
  parseJson("{" + members + "}").Fill(pool);
  return pool.ToString();
}

std::string echoPool(const std::string& members) {
  return launchedPool("echo", "echo_worker <QZ_OPTIONS>", members);
}

std::string provisioningOf(const std::vector<std::string>& pools, const std::string& strategy) {
  return fmt::format(R"("processProvisioning":{{"strategy":"{}","pools":[{}]}})", strategy,
                     fmt::join(pools, ","));
}

std::string settingsOf(const std::string& members) {
  JSON::JOStream settings =
      objectOf(R"("hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true})");
  parseJson("{" + members + "}").Fill(settings);
  return settings.ToString();
}

// A socket that is bound but not listening keeps its port from being handed out, and lets others that also
// set SO_REUSEADDR bind it by number.
ReservedPort::ReservedPort() : socket_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::system_error(errno, std::generic_category(), "reserving a port");
  }
  number_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() { close(socket_); }

HypervisorProcess::HypervisorProcess(const HypervisorOptions& options)
    : settingsPath_(folder_.Write("the settings.json", settingsOf(options.settings))) {
  Arguments command = {binPath("QZHypervisor"), "start",    settingsPath_, "-privateIP", "127.0.0.1",
                       "-publicAddress",        "127.0.0.1"};
  if (!options.program.empty()) command[0] = options.program;
  if (options.webSocket) command = joined(command, {"-listenOnWebSocket", "0"});
  Variables variables = options.variables;
  if (options.port != 0) variables["QZ_HYPERVISOR_PORT"] = std::to_string(options.port);

  process_ = std::make_unique<ChildProcess>(joined(command, options.arguments), variables);
  port_ = ReadPort("Listening on socket port '");
  if (options.webSocket) webSocketPort_ = ReadPort("Listening on websocket port '");
}

HypervisorProcess::~HypervisorProcess() {
  if (process_->Wait(std::chrono::milliseconds(0)) != ChildProcess::kStillRunning) return;
  process_->Signal(SIGCONT);
  // Waiting for its processes lets those that obey end in good order too.
  Ask(R"({"_":"stop","stopOptions":4,"waitProcessesTimeout":2})");
  EXPECT_NE(process_->Wait(), ChildProcess::kStillRunning) << "The hypervisor did not stop";
}

int HypervisorProcess::ReadPort(const std::string& announcement) {
  while (const auto line = process_->ReadLine()) {
    if (line->starts_with(announcement)) return std::stoi(line->substr(announcement.size()));
  }
  throw std::runtime_error("The hypervisor did not start:\n" + process_->Output());
}

std::string HypervisorProcess::Address() const { return localAddress(port_); }

std::string HypervisorProcess::WebSocketAddress() const { return "ws://" + localAddress(webSocketPort_); }

Outcome HypervisorProcess::Command(const std::string& name, const Arguments& arguments,
                                   const Variables& variables) const {
  return runCommand(joined({name, std::to_string(port_)}, arguments), variables);
}

std::string HypervisorProcess::Ask(const std::string& request) const {
  return sendWithLocalNode(Address(), JSON::JOStream(parseJson(request)), Errors::kSilent, kRequestTimeoutMs)
      .text;
}

JSON::JIStream HypervisorProcess::Graph() const { return parseJson(Ask(R"({"_":"graph"})")); }

std::vector<JSON::JIStream> HypervisorProcess::NodesOf(const std::string& pool) const {
  std::vector<JSON::JIStream> nodes = Graph().ReadObjects("nodes");
  std::erase_if(nodes, [&](const JSON::JIStream& node) { return node.ReadStdString("pool") != pool; });
  return nodes;
}

}  // namespace QZ::Testing
