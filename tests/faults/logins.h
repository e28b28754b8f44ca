#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "footprint.h"
#include "support/cas_server.h"

// What pages send to log in through a CAS server, honest or not.

namespace QZ::Testing {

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
/// The graph that `page` is given once the verdict on its login has come: the first may be answered before
/// it, with where to log in; a second waits for it.
JSON::JIStream graphOnceLoggedIn(RawPeer& page);

/// A CAS server that takes kCasLatency to answer each ticket, and the connections of strangers that wait
/// for its verdicts on kBadTicket, which are closed with it.
class SlowCas {
 public:
  /// Besides its own answer, an honest login may wait for the end of a stranger's validation, and some time
  /// for the sanitizers.
  static constexpr auto kTurnWait =
      kCasLatency + (kUnderSanitizers ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(500));

  SlowCas() { cas.Http().SetLatency(kCasLatency); }
  SlowCas(const SlowCas&) = delete;
  SlowCas& operator=(const SlowCas&) = delete;
  ~SlowCas();

  /// How many validations of kBadTicket the CAS server has been asked for.
  std::size_t StrangersValidations();

  CasServer cas;
  std::vector<int> strangers;
};

}  // namespace QZ::Testing
