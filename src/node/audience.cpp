#include "node/audience.h"

#include "auth/connection_infos.h"
#include "node/error_publisher.h"
#include "node/peer_quoting.h"

namespace QZ {
namespace {

// Both values may come from peers: a tag from the hypervisor's request, a user or tenant from a peer's
// login, and what is already set from an earlier one.

std::string contradiction(const char* tagName, const std::string& received, const std::string& current) {
  return std::string("Invalid ") + tagName + " <" + quotePeerValue(received) + "> received, while <" +
         quotePeerValue(current) + "> is already set";
}

std::string unexpected(const char* what, const std::string& received, const std::string& expected) {
  return std::string("Unexpected ") + what + " <" + quotePeerValue(received) + "> while expecting <" +
         quotePeerValue(expected) + ">";
}

}  // namespace

Audience::Audience(const NodeSettings::Values& settings, const ErrorPublisher& errors)
    : errors_(errors),
      limits_{settings.casUser, normalizeTenantId(settings.tenant), settings.limitToCASUser,
              settings.limitToTenant} {}

Audience::Limits Audience::GetLimits() const {
  const std::lock_guard lock(mutex_);
  return limits_;
}

void Audience::Narrow(const JSON::JIStream& request) {
  std::unique_lock lock(mutex_);
  const std::string errors[] = {NarrowUser(request), NarrowTenant(request)};
  if (limits_.tenant.empty()) limits_.tenant = normalizeTenantId(request.ReadStringView("tenant"));
  lock.unlock();

  for (const std::string& error : errors) {
    if (!error.empty()) errors_.PublishError(error);
  }
}

bool Audience::CheckUserAndTenant(const ConnectionInfos& identity) {
  std::unique_lock lock(mutex_);
  const std::string refusal = Admit(identity);
  lock.unlock();

  if (!refusal.empty()) errors_.PublishError(refusal);
  return refusal.empty();
}

std::string Audience::NarrowUser(const JSON::JIStream& request) {
  if (request.Exist("casTag") || request.Exist("lfu")) limits_.limitToCASUser = limits_.limitToTenant = true;
  if (!request.Exist("casTag")) return {};

  const std::string tag = request.ReadStdString("casTag");
  if (limits_.casUser.empty()) limits_.casUser = tag;
  return limits_.casUser == tag ? "" : contradiction("castTag", tag, limits_.casUser);
}

std::string Audience::NarrowTenant(const JSON::JIStream& request) {
  if (request.Exist("hostTag") || request.Exist("lft")) limits_.limitToTenant = true;
  if (!request.Exist("hostTag")) return {};

  const std::string tag = request.ReadStdString("hostTag");
  const std::string tenant = normalizeTenantId(tag);
  if (limits_.tenant.empty()) limits_.tenant = tenant;
  return limits_.tenant == tenant ? "" : contradiction("hostTag", tag, limits_.tenant);
}

std::string Audience::Admit(const ConnectionInfos& identity) {
  const std::string& user = identity.StdCASUser();
  const std::string& tenant = identity.StdTenantId();
  if (!limits_.casUser.empty() && limits_.casUser != user) return unexpected("user", user, limits_.casUser);
  if (!limits_.tenant.empty() && limits_.tenant != tenant)
    return unexpected("tenant", tenant, limits_.tenant);

  if (limits_.limitToCASUser) limits_.casUser = user;
  if (limits_.limitToCASUser || limits_.limitToTenant) limits_.tenant = tenant;
  return {};
}

}  // namespace QZ
