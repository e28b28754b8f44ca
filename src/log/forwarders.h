#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qz/log/log_provider.h>

namespace QZ {
struct HypervisorAddress;
class TraceContext;
}  // namespace QZ

/// The library's own events, from any thread. A forwarder copies and formats nothing unless a provider takes
/// its event. Parameters called `message` and `subscription` are flattened to one line.
namespace QZ::Log {

/// Lets a caller skip building an expensive text.
inline bool isEnabled() { return GetLogProvider() != LogProvider::kNone; }

/// Turns line feeds into blanks and removes carriage returns.
void FlattenMessage(std::string& message);

void qzError(std::string_view message) noexcept;

// Hypervisors and stores.
void qzHypervisorCreation_v2(std::string_view message, int buildRevision) noexcept;
void qzHypervisorDestruction(std::string_view message) noexcept;
void qzHypervisorCommand(std::string_view message) noexcept;
void qzHypervisorFreeze_v1(std::string_view message) noexcept;
void qzHypervisorUnfreeze_v1(std::string_view message) noexcept;
void qzHypervisorInfoAdd(std::string_view message) noexcept;
void qzHypervisorInfoRemove(std::string_view message) noexcept;
void qzHypervisorLinkRequest_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept;
void qzHypervisorLinkRepairRequest(const HypervisorAddress& from, const HypervisorAddress& to) noexcept;
void qzHypervisorLinkSucceeded_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept;
void qzHypervisorLinkFailed_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept;
void qzStoreCreation(std::string_view message) noexcept;

// Nodes and their connections.
void qzNodeCreation(std::string_view message, int index, std::string_view uid) noexcept;
void qzNodeAutoscaled(std::string_view message, int index) noexcept;
void qzNodeDestruction(std::string_view message, int index) noexcept;
void qzProcessConnection(std::string_view uniqueName) noexcept;
void qzProcessDisconnection(std::string_view uniqueName) noexcept;
void qzCloseIdRequest_v1(std::string_view pool, std::string_view uniqueName) noexcept;
void qzCloseIdForward_v1(std::string_view pool, std::string_view uniqueName) noexcept;
void qzCloseIdResolved_v1(std::string_view pool, std::string_view uniqueName, int isClosed) noexcept;
void qzSelectAccepted(const TraceContext& cause, std::string_view pool, std::string_view uniqueName,
                      std::string_view hypervisorId) noexcept;
void qzSelectRefused(const TraceContext& cause, std::string_view pool, std::string_view uniqueName,
                     std::string_view hypervisorId, std::string_view reason) noexcept;
void qzSubscribe(const TraceContext& cause, std::string_view subscription) noexcept;
void qzUnsubscribe(const TraceContext& cause, std::string_view subscription) noexcept;

// Authentication.
void qzAuthenticationRequest(std::string_view message) noexcept;
void qzAuthenticationSucceeded(std::string_view message) noexcept;
void qzAuthenticationRejected(std::string_view message) noexcept;
void qzAuthRequestUrlFromRegistry(std::string_view tenant, std::string_view service) noexcept;
void qzAuthUrlRetrievedFromRegistry(std::string_view tenant, std::string_view service,
                                    std::string_view url) noexcept;
void qzAuthErrorFromRegistry(std::string_view tenant, std::string_view service, int status,
                             std::string_view error) noexcept;
void qzAuthNoResponseFromRegistry(std::string_view tenant, std::string_view service,
                                  int clientResult) noexcept;

enum class LoginKind : std::uint8_t { kTransient = 0, kSecret = 1, kCookie = 2, kPassword = 3 };

/// `key` is logged as it is: it must hold no character of a credential.
void qzCASSessionRequestEvent(LoginKind kind, std::string_view keywardURL, std::string_view key,
                              std::string_view referer) noexcept;
void qzCASSessionResponseEvent(LoginKind kind, int clientResult, int status) noexcept;

}  // namespace QZ::Log
