#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/core/string_view.h>

// Requests to a running hypervisor, shared by `Hypervisor` and the command line. Each is carried by a node of
// its own, to an address such as "127.0.0.1:4000" or "https://host:4000".
namespace QZ {

/// How a request ended; these are exit codes too.
namespace RequestResult {
inline constexpr int kDone = 0;
inline constexpr int kNotSent = 1;
/// The answer holds "ERROR" anywhere.
inline constexpr int kRefused = 2;
/// The answer holds "ERROR ABORT", as it does after a time-out.
inline constexpr int kUnanswered = 99;
}  // namespace RequestResult

inline constexpr int kRequestTimeoutMs = 30'000;

/// What becomes of the errors that the carrying node publishes, such as a refused connection.
enum class Errors { kPrinted, kSilent };

struct Reply {
  int result = RequestResult::kNotSent;
  /// The last answer.
  std::string text;

  bool Succeeded() const { return result == RequestResult::kDone; }
};

std::string localAddress(int port);

/// Sends a request and waits for its end. `fallback` stands as the answer when none comes.
Reply sendWithLocalNode(const std::string& address, const JSON::JOStream& request, Errors errors,
                        int timeoutMs, std::string fallback = {});

/// For a request that must be answered: one that ends without an answer counts as `kUnanswered`.
Reply askHypervisor(const std::string& address, const JSON::JOStream& request,
                    Errors errors = Errors::kPrinted, int timeoutMs = kRequestTimeoutMs);

/// Prints the answer, if there is one, and returns the `RequestResult`. So do all the functions below.
int sendRequest(const std::string& address, const JSON::JOStream& request, Errors errors = Errors::kPrinted);

int requestAddMonitoringUsers(const std::string& address, const std::vector<std::string>& users);
int requestRemoveMonitoringUsers(const std::string& address, const std::vector<std::string>& users);
int requestAddProvisioning(const std::string& address, JSON::JOStream provisioning, StringView group);
int requestRemoveProvisioning(const std::string& address, StringView pool, StringView group);

struct StopRequest {
  /// Those of `StopOptions`.
  std::uint32_t flags = 0;
  /// In seconds; each applies only with its flag.
  std::uint32_t waitProcessesTimeout = 0;
  std::uint32_t delayedTimeout = 0;
};

/// A delayed stop, and one that waits for processes, also wait for the hypervisor's end. They give 1 when one
/// of its processes has failed, and `kDone` when nothing listens.
int sendStopRequest(const std::string& address, const StopRequest& stop, Errors errors);

/// Whether something accepts connections at the address.
bool isListening(const std::string& address);

}  // namespace QZ
