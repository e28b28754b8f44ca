#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <qz/core/environment.h>
#include <qz/system/process_sync.h>

#include "cli/commands.h"
#include "cli/target.h"
#include "core/ascii.h"
#include "hypervisor/client/console.h"
#include "hypervisor/grid/grid_peer.h"
#include "hypervisor/hypervisor_core.h"
#include "log/forwarders.h"
#include "transport/url.h"

namespace QZ {
namespace {

/// For the listed hypervisors, which may well be down; the target is given longer.
constexpr int kPeerTimeoutMs = 5000;
/// The least time from one round of requests to the next.
constexpr std::chrono::seconds kPassPeriod{1};
/// This many "BUSY" answers cost no try.
constexpr int kFreeBusyAnswers = 5;

/// One hypervisor to link with.
struct HypervisorLinkRecord {
  enum class State { kPending, kLinked, kGivenUp };

  HypervisorAddress address;
  State state = State::kPending;
  int tries = 0;
  int busyCount = 0;
};

using State = HypervisorLinkRecord::State;

/// Makes the target a member of the list, unless it is there already, perhaps under this machine's name.
void addMyselfToLinks(std::vector<HypervisorAddress>& addresses, const HypervisorAddress& myself) {
  const std::string host = getHostname();
  for (HypervisorAddress& address : addresses) {
    if (address == myself || (address.port == myself.port && equalsIgnoringCase(address.hostname, host))) {
      address = myself;
      return;
    }
  }
  addresses.push_back(myself);
  std::sort(addresses.begin(), addresses.end());
}

/// Links the target, known to the grid as `myself`, with a list of hypervisors.
class Linker {
 public:
  Linker(const HypervisorCommandLine& line, const std::string& privateAddress,
         std::vector<HypervisorAddress> addresses)
      : line_(line),
        target_(parseUrl(getTargetAddress(line))),
        myself_(privateAddress, target_.port, NodeUid::undefined) {
    addMyselfToLinks(addresses, myself_);
    ResolvePrivateIPs(addresses);
    for (const HypervisorAddress& address : addresses) records_.push_back({address});
    request_.Add("links", describeAddresses(addresses));
    if (records_.size() < 3 && !line.IsRepair()) request_.Add("fastRepair", true);
  }

  /// Repeats the requests until each hypervisor is linked or given up.
  void LinkAll() {
    for (;;) {
      const auto nextPass = std::chrono::steady_clock::now() + kPassPeriod;
      for (HypervisorLinkRecord& record : records_) {
        if (record.state == State::kPending) Try(record);
      }
      if (AddressesIn(State::kPending).empty()) return;
      std::this_thread::sleep_until(nextPass);
    }
  }

  /// Tells the target whom it could not be linked with.
  void ReportFailures() const {
    const std::vector<HypervisorAddress> lost = AddressesIn(State::kGivenUp);
    if (lost.empty()) return;
    if (line_.IsRepair()) {
      sendToTarget(line_, makeMessage("repairStatus").Add("links", describeAddresses(lost)));
      return;
    }
    std::string message = "IMPOSSIBLE TO CONNECT to";
    for (const HypervisorAddress& address : lost) message += ' ' + address.ToString();
    sendToTarget(line_, makeMessage("publishError").Add("fromController", true).Add("message", message));
  }

  /// One link is enough; a list that names only the target needs none.
  bool Succeeded() const {
    const std::vector<HypervisorAddress> linked = AddressesIn(State::kLinked);
    if (records_.size() == 1) return !linked.empty();
    return std::ranges::any_of(linked, [&](const HypervisorAddress& address) { return address != myself_; });
  }

 private:
  Reply AskPeer(const HypervisorAddress& peer, const JSON::JOStream& request) const {
    return askHypervisor((target_.secure ? "https://" : "") + peer.ToString(), request, Errors::kSilent,
                         kPeerTimeoutMs);
  }

  /// The grid knows each hypervisor by the address that it gives itself.
  void ResolvePrivateIPs(std::vector<HypervisorAddress>& addresses) const {
    for (HypervisorAddress& address : addresses) {
      const Reply reply = AskPeer(address, makeMessage("getPrivateIP"));
      if (reply.Succeeded()) address.hostname = reply.text;
    }
  }

  /// Of two hypervisors the one with the smaller address does the linking, so that they never both do.
  Reply RequestLink(const HypervisorAddress& peer) {
    const bool reverse = peer < myself_;
    request_.Add("reverseLink", reverse)
        .Add("myself", toJson(reverse ? peer : myself_))
        .Add("linkto", toJson(reverse ? myself_ : peer));
    return reverse ? AskPeer(peer, request_) : askTarget(line_, request_);
  }

  void Try(HypervisorLinkRecord& record) {
    const bool shown = record.address != myself_ && !line_.IsRepair();
    if (shown) print(fmt::format("{} Trying to link to {}", myself_.port, record.address.ToString()));
    const std::string outcome = Count(RequestLink(record.address), record);
    if (!shown) return;
    printLine(": " + outcome);
    if (record.state == State::kLinked) Log::qzHypervisorLinkSucceeded_v2(myself_, record.address);
    if (record.state == State::kGivenUp) Log::qzHypervisorLinkFailed_v2(myself_, record.address);
  }

  /// Updates the record and returns the words for its progress line.
  std::string Count(const Reply& reply, HypervisorLinkRecord& record) const {
    const bool busy = reply.text == "BUSY";
    if (reply.Succeeded() && !busy) {
      record.state = State::kLinked;
      return "ok";
    }
    if (!busy || ++record.busyCount > kFreeBusyAnswers) ++record.tries;
    if (record.tries < line_.GetMaxTries())
      return fmt::format("{} {}", busy ? "waiting" : "failed try", record.tries);
    record.state = State::kGivenUp;
    return "KO";
  }

  std::vector<HypervisorAddress> AddressesIn(State state) const {
    std::vector<HypervisorAddress> addresses;
    for (const HypervisorLinkRecord& record : records_) {
      if (record.state == state) addresses.push_back(record.address);
    }
    return addresses;
  }

  const HypervisorCommandLine& line_;
  Url target_;
  HypervisorAddress myself_;
  std::vector<HypervisorLinkRecord> records_;
  JSON::JOStream request_ = makeMessage("link");
};

}  // namespace

int commandLink(const HypervisorCommandLine& line) {
  const auto launcher = ProcessShmSync().CreateSignaler();
  if (const int wrong = checkTargetForm(line)) return wrong;
  const Reply privateAddress = askTarget(line, makeMessage("getPrivateIP"));
  if (!privateAddress.Succeeded()) return ExitCode::kNoPrivateAddress;
  HostPortList list = parseHostPortList(line, 2, privateAddress.text);
  if (list.exitCode != ExitCode::kSuccess) return list.exitCode;
  if (line.GetArg(list.end) == "-o" && !redirectOutput(line.GetArg(list.end + 1))) return ExitCode::kWrongUse;

  Linker linker(line, privateAddress.text, std::move(list.addresses));
  linker.LinkAll();
  if (!line.GetDeployCanary().empty())
    sendToTarget(line, makeMessage("deployCanary").Add("version", line.GetDeployCanary()));
  linker.ReportFailures();
  launcher->SendSignal({});
  return linker.Succeeded() ? ExitCode::kSuccess : ExitCode::kNothingLinked;
}

}  // namespace QZ
