/*
 * Limits what strangers can make the hypervisor hold, first by the length of single members and
 * then by running totals. The free functions return the first complaint, or an empty string when
 * there is none. StrangerDeclarations keeps one holding per client, along with a sum per source
 * address and a sum over all, and Count and Uncount change both sums together. Admit opens a
 * holding, HoldUrl changes its URL share, and Release must follow once the client no longer
 * counts.
 */
#include "hypervisor/nodes/stranger_declarations.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include <qz/core/json/jistream.h>

#include "hypervisor/error_reporter.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

struct MemberBound {
  std::string_view member;
  std::size_t most;
};

/// Beside the pool, which the settings may name at any length.
constexpr std::array kBoundedMembers{
    MemberBound{"identifier", StrangerBounds::kMaxDeclaredNameBytes},
    MemberBound{"hostname", StrangerBounds::kMaxDeclaredIdentityBytes},
    MemberBound{"podId", StrangerBounds::kMaxDeclaredIdentityBytes},
    MemberBound{"user", StrangerBounds::kMaxDeclaredIdentityBytes},
    MemberBound{"tenant", StrangerBounds::kMaxDeclaredIdentityBytes},
};

std::string describeOverlong(std::string_view member, std::string_view value, std::size_t most) {
  return fmt::format("its \"{}\" has {} bytes, more than the {} that it may have: {}", member, value.size(),
                     most, ErrorReporter::QuoteStranger(value));
}

std::string checkLength(const JSON::JIStream& object, const MemberBound& bound) {
  const std::string_view value = object.ReadStringView(bound.member);
  // A value of exactly the permitted length passes.
  return value.size() > bound.most ? describeOverlong(bound.member, value, bound.most) : std::string();
}

}  // namespace

std::string findOverlongMember(const JSON::JIStream& declaration, bool poolIsConfigured) {
  if (!poolIsConfigured) {
    if (std::string complaint = checkLength(declaration, {"pool", StrangerBounds::kMaxDeclaredNameBytes});
        !complaint.empty()) {
      return complaint;
    }
  }
  for (const MemberBound& bound : kBoundedMembers) {
    if (std::string complaint = checkLength(declaration, bound); !complaint.empty()) return complaint;
  }
  for (const JSON::JIStream& listener : declaration.ReadObjects("listen")) {
    if (std::string complaint = findOverlongListenerMember(listener); !complaint.empty()) return complaint;
  }
  return {};
}

std::string findOverlongListenerMember(const JSON::JIStream& listener) {
  return checkLength(listener, {"url", StrangerBounds::kMaxDeclaredUrlBytes});
}

std::string StrangerDeclarations::Admit(const Client& client, std::size_t bytes) {
  // A second call for the same client succeeds without a check and leaves the first count in
  // place, whatever `bytes` says now.
  if (holdings_.contains(client)) return {};
  const std::string source = client.GetPeerSource();
  std::string refusal = DescribeRefusal(source, bytes);
  if (!refusal.empty()) return refusal;
  holdings_.emplace(client, Holding{source, bytes, 0});
  Count(source, bytes);
  return {};
}

bool StrangerDeclarations::HoldUrl(const Client& client, std::size_t bytes) {
  const auto found = holdings_.find(client);
  if (found == holdings_.end()) return true;
  Holding& holding = found->second;
  // Only growth is checked. Going from 100 to 160 bytes asks for room for 60 more, while a shorter
  // or equal URL is accepted even when the totals are at their bounds.
  if (bytes > holding.url && !DescribeRefusal(holding.source, bytes - holding.url).empty()) return false;
  Uncount(holding.source, holding.url);
  Count(holding.source, bytes);
  holding.url = bytes;
  return true;
}

void StrangerDeclarations::Release(const Client& client) {
  const auto found = holdings_.find(client);
  if (found == holdings_.end()) return;
  // Both shares are taken back before the erase, because the source string lives in the holding.
  Uncount(found->second.source, found->second.declared + found->second.url);
  holdings_.erase(found);
}

std::size_t StrangerDeclarations::GetHeldFrom(const std::string& source) const {
  const auto found = bySource_.find(source);
  return found == bySource_.end() ? 0 : found->second;
}

std::string StrangerDeclarations::DescribeRefusal(const std::string& source, std::size_t more) const {
  using namespace StrangerBounds;
  // A sum that exactly reaches the bound is still accepted. The address is checked before the
  // process, so its message wins when both are exceeded.
  if (GetHeldFrom(source) + more > kDeclaredBytesOfAddress) {
    return fmt::format("the nodes declared from {} would hold more than {} bytes", source,
                       kDeclaredBytesOfAddress);
  }
  if (total_ + more > kDeclaredBytesOfProcess) {
    return fmt::format("the nodes declared through WebSocket ports would hold more than {} bytes",
                       kDeclaredBytesOfProcess);
  }
  return {};
}

void StrangerDeclarations::Count(const std::string& source, std::size_t bytes) {
  bySource_[source] += bytes;
  total_ += bytes;
}

void StrangerDeclarations::Uncount(const std::string& source, std::size_t bytes) {
  // A holding of zero bytes may have no entry left: if another client of the same address releases
  // its 10 bytes, the sum drops to 0 and the entry goes. The lookup below would then find nothing
  // to dereference.
  if (bytes == 0) return;
  total_ -= bytes;
  const auto found = bySource_.find(source);
  found->second -= bytes;
  // Dropping empty sums keeps the map from growing with addresses that hold nothing any more.
  if (found->second == 0) bySource_.erase(found);
}

}  // namespace QZ
