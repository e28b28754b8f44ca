#pragma once

#include <chrono>
#include <string>

#include <qz/core/json/jostream.h>

// What pages send to log in through a CAS server, honest or not.

namespace QZ::Testing {

class CasServer;
class RawPeer;

/// The service that pages log in to.
/// How long the CAS server of the login checks takes to answer each ticket.
inline constexpr std::chrono::seconds kCasLatency{1};
inline constexpr char kPage[] = "http://page";
/// A ticket that no CAS server issued.
inline constexpr char kBadTicket[] = "ST-0-eve";

/// A "proxyValidate" of `ticket` for kPage.
JSON::JOStream validationOf(const std::string& ticket);
/// Sends `page` a login as `user`, with a ticket for kPage that `cas` issues, and waits for no verdict.
void sendLogin(RawPeer& page, CasServer& cas, const std::string& user);
/// The same, and returns once the other side has read it.
void logIn(RawPeer& page, CasServer& cas, const std::string& user);

}  // namespace QZ::Testing
