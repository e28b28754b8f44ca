#include "hypervisor/gate/applicants.h"

namespace QZ {
namespace {

/// No two serial numbers share a key, and the client number is never one of the reserved, negative ones.
ClientId makeKey(uint64_t serial) {
  constexpr int kNumberBits = 31;
  return makeClientId(static_cast<uint32_t>(serial >> kNumberBits), static_cast<int32_t>(serial & INT32_MAX));
}

}  // namespace

Applicant& Applicants::FindOrAdd(const Client& client) {
  if (Applicant* known = Find(client)) return *known;
  Applicant& applicant = byClient_.emplace(client, Applicant{client, makeKey(++added_)}).first->second;
  byKey_.emplace(applicant.key, &applicant);
  return applicant;
}

Applicant* Applicants::Find(const Client& client) {
  const auto found = byClient_.find(client);
  return found == byClient_.end() ? nullptr : &found->second;
}

Applicant* Applicants::FindByKey(ClientId key) {
  const auto found = byKey_.find(key);
  return found == byKey_.end() ? nullptr : found->second;
}

void Applicants::Remove(const Client& client) {
  if (const auto entry = byClient_.extract(client)) byKey_.erase(entry.mapped().key);
}

}  // namespace QZ
