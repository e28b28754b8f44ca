#include "log/forwarders.h"

#include <algorithm>
#include <iterator>

#include <qz/log/trace_context.h>

#include "log/raise_event.h"
#include "transport/hypervisor_address.h"

namespace QZ::Log {
namespace {

// Both are indexed by LoginKind.
constexpr decltype(&Event::qzCASSessionRequestByTransientEvent) kLoginRequests[] = {
    &Event::qzCASSessionRequestByTransientEvent, &Event::qzCASSessionRequestBySecretEvent,
    &Event::qzCASSessionRequestByCookieEvent, &Event::qzCASSessionRequestByPasswordEvent};
constexpr decltype(&Event::qzCASSessionResponseByTransientEvent) kLoginResponses[] = {
    &Event::qzCASSessionResponseByTransientEvent, &Event::qzCASSessionResponseBySecretEvent,
    &Event::qzCASSessionResponseByCookieEvent, &Event::qzCASSessionResponseByPasswordEvent};

/// Stands for an identifier that is generated only if the event is taken.
struct FreshId {};

EventText toArgument(FreshId) { return {TraceId(TraceId::generate).data()}; }

void forwardLink(decltype(&Event::qzHypervisorLinkFailed_v2) slot, const HypervisorAddress& from,
                 const HypervisorAddress& to) {
  forwardEvent(slot, from.hostname, from.port, to.hostname, to.port, to);
}

}  // namespace

void FlattenMessage(std::string& message) {
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::erase(message, '\r');
}

void qzError(std::string_view message) noexcept { forwardEvent(&Event::qzError, OneLine{message}); }

void qzHypervisorCreation_v2(std::string_view message, int buildRevision) noexcept {
  forwardEvent(&Event::qzHypervisorCreation_v2, OneLine{message}, buildRevision);
}

void qzHypervisorDestruction(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorDestruction, OneLine{message});
}

void qzHypervisorCommand(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorCommand, OneLine{message});
}

void qzHypervisorFreeze_v1(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorFreeze_v1, OneLine{message});
}

void qzHypervisorUnfreeze_v1(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorUnfreeze_v1, OneLine{message});
}

void qzHypervisorInfoAdd(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorInfoAdd, OneLine{message});
}

void qzHypervisorInfoRemove(std::string_view message) noexcept {
  forwardEvent(&Event::qzHypervisorInfoRemove, OneLine{message});
}

void qzHypervisorLinkRequest_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept {
  forwardLink(&Event::qzHypervisorLinkRequest_v2, from, to);
}

void qzHypervisorLinkRepairRequest(const HypervisorAddress& from, const HypervisorAddress& to) noexcept {
  forwardLink(&Event::qzHypervisorLinkRepairRequest, from, to);
}

void qzHypervisorLinkSucceeded_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept {
  forwardLink(&Event::qzHypervisorLinkSucceeded_v2, from, to);
}

void qzHypervisorLinkFailed_v2(const HypervisorAddress& from, const HypervisorAddress& to) noexcept {
  forwardLink(&Event::qzHypervisorLinkFailed_v2, from, to);
}

void qzStoreCreation(std::string_view message) noexcept {
  forwardEvent(&Event::qzStoreCreation, OneLine{message});
}

void qzNodeCreation(std::string_view message, int index, std::string_view uid) noexcept {
  forwardEvent(&Event::qzNodeCreation, OneLine{message}, index, uid);
}

void qzNodeAutoscaled(std::string_view message, int index) noexcept {
  forwardEvent(&Event::qzNodeAutoscaled, OneLine{message}, index);
}

void qzNodeDestruction(std::string_view message, int index) noexcept {
  forwardEvent(&Event::qzNodeDestruction, OneLine{message}, index);
}

void qzProcessConnection(std::string_view uniqueName) noexcept {
  forwardEvent(&Event::qzProcessConnection, uniqueName);
}

void qzProcessDisconnection(std::string_view uniqueName) noexcept {
  forwardEvent(&Event::qzProcessDisconnection, uniqueName);
}

void qzCloseIdRequest_v1(std::string_view pool, std::string_view uniqueName) noexcept {
  forwardEvent(&Event::qzCloseIdRequest_v1, pool, uniqueName);
}

void qzCloseIdForward_v1(std::string_view pool, std::string_view uniqueName) noexcept {
  forwardEvent(&Event::qzCloseIdForward_v1, pool, uniqueName);
}

void qzCloseIdResolved_v1(std::string_view pool, std::string_view uniqueName, int isClosed) noexcept {
  forwardEvent(&Event::qzCloseIdResolved_v1, pool, uniqueName, isClosed);
}

void qzSelectAccepted(const TraceContext& cause, std::string_view pool, std::string_view uniqueName,
                      std::string_view hypervisorId) noexcept {
  forwardEvent(&Event::qzSelectAccepted, cause.GetTraceId(), pool, uniqueName, hypervisorId);
}

void qzSelectRefused(const TraceContext& cause, std::string_view pool, std::string_view uniqueName,
                     std::string_view hypervisorId, std::string_view reason) noexcept {
  forwardEvent(&Event::qzSelectRefused, cause.GetTraceId(), pool, uniqueName, hypervisorId, reason);
}

void qzSubscribe(const TraceContext& cause, std::string_view subscription) noexcept {
  forwardEvent(&Event::qzSubscribe, FreshId{}, cause.GetTraceId(), TraceId::empty, OneLine{subscription});
}

void qzUnsubscribe(const TraceContext& cause, std::string_view subscription) noexcept {
  forwardEvent(&Event::qzUnsubscribe, FreshId{}, cause.GetTraceId(), TraceId::empty, OneLine{subscription});
}

void qzAuthenticationRequest(std::string_view message) noexcept {
  forwardEvent(&Event::qzAuthenticationRequest, OneLine{message});
}

void qzAuthenticationSucceeded(std::string_view message) noexcept {
  forwardEvent(&Event::qzAuthenticationSucceeded, OneLine{message});
}

void qzAuthenticationRejected(std::string_view message) noexcept {
  forwardEvent(&Event::qzAuthenticationRejected, OneLine{message});
}

void qzAuthRequestUrlFromRegistry(std::string_view tenant, std::string_view service) noexcept {
  forwardEvent(&Event::qzAuthRequestUrlFromRegistry, tenant, service);
}

void qzAuthUrlRetrievedFromRegistry(std::string_view tenant, std::string_view service,
                                    std::string_view url) noexcept {
  forwardEvent(&Event::qzAuthUrlRetrievedFromRegistry, tenant, service, url);
}

void qzAuthErrorFromRegistry(std::string_view tenant, std::string_view service, int status,
                             std::string_view error) noexcept {
  forwardEvent(&Event::qzAuthErrorFromRegistry, tenant, service, status, error);
}

void qzAuthNoResponseFromRegistry(std::string_view tenant, std::string_view service,
                                  int clientResult) noexcept {
  forwardEvent(&Event::qzAuthNoResponseFromRegistry, tenant, service, clientResult);
}

void qzCASSessionRequestEvent(LoginKind kind, std::string_view keywardURL, std::string_view key,
                              std::string_view referer) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index < std::size(kLoginRequests)) forwardEvent(kLoginRequests[index], keywardURL, key, referer);
}

void qzCASSessionResponseEvent(LoginKind kind, int clientResult, int status) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index < std::size(kLoginResponses)) forwardEvent(kLoginResponses[index], clientResult, status);
}

}  // namespace QZ::Log
