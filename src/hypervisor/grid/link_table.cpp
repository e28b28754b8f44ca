#include "hypervisor/grid/link_table.h"

#include <cmath>

#include "hypervisor/grid/grid_peer.h"

namespace QZ {
namespace {

constexpr double kStoppedLinkLifeInSeconds = 60;

}  // namespace

void LinkTable::AddLinks(const std::vector<JSON::JIStream>& addresses) {
  for (const JSON::JIStream& address : addresses) AddLink(readAddress(address));
}

bool LinkTable::IsStopped(const HypervisorAddress& address) const {
  const auto link = links_.find(address);
  return link != links_.end() && link->second.stopped;
}

void LinkTable::Stop(const HypervisorAddress& address, double now) {
  LinkState& link = links_[address];
  link.stopped = true;
  link.stoppedTime = now;
}

std::vector<JSON::JOStream> LinkTable::WriteStopped() const {
  std::vector<JSON::JOStream> stopped;
  for (const auto& [address, link] : links_) {
    if (link.stopped)
      stopped.push_back(toJson(address).Add("stoppedTime", link.stoppedTime).Add("stopped", true));
  }
  return stopped;
}

void LinkTable::MergeStopped(const std::vector<JSON::JIStream>& links) {
  for (const JSON::JIStream& theirs : links) {
    LinkState& ours = links_[readAddress(theirs)];
    if (ours.stopped) continue;
    ours = {.stoppedTime = theirs.ReadDouble("stoppedTime"), .stopped = theirs.ReadBoolean("stopped")};
  }
}

std::vector<HypervisorAddress> LinkTable::TakeDue(double now) {
  std::vector<HypervisorAddress> due;
  for (auto& [address, link] : links_) {
    if (link.stopped || now <= link.lastAttempt + std::ldexp(retryDelay_, link.tries)) continue;
    link.lastAttempt = now;
    due.push_back(address);
  }
  return due;
}

void LinkTable::SetResult(const HypervisorAddress& address, LinkResult result) {
  int32_t& tries = links_[address].tries;
  tries = result == LinkResult::kSucceeded ? 0 : tries + 1;
}

void LinkTable::Expire(double now) {
  std::erase_if(links_, [&](const auto& entry) {
    const LinkState& link = entry.second;
    return link.tries > maxTries_ || (link.stopped && now - link.stoppedTime > kStoppedLinkLifeInSeconds);
  });
}

}  // namespace QZ
