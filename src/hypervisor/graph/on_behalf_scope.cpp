/*
 * Gives a client borrowed connection infos and clears them at the end, with `lent_` deciding both,
 * so an identity that was there beforehand is left alone.
 */
#include "hypervisor/graph/on_behalf_scope.h"

#include <qz/core/json/jistream.h>

#include "auth/connection_infos.h"

namespace QZ {

// `client_` has to stay declared ahead of `lent_`, because MayBorrow() reads it while `lent_` is
// being initialised.
OnBehalfScope::OnBehalfScope(const Client& client, const JSON::JIStream& request)
    : client_(client), lent_(request.Exist("onBehalf") && MayBorrow()) {
  if (lent_)
    client_.SetConnectionInfos(std::make_shared<ConnectionInfos>(nullptr, request.ReadObject("onBehalf")));
}

OnBehalfScope::OnBehalfScope(const Client& client, const ConnectionInfos* identity)
    : client_(client), lent_(identity && MayBorrow()) {
  if (lent_) client_.SetConnectionInfos(std::make_shared<ConnectionInfos>(*identity));
}

OnBehalfScope::~OnBehalfScope() {
  if (lent_) client_.ClearConnectionInfos();
}

bool OnBehalfScope::MayBorrow() const { return !client_.IsAuthenticated() && !client_.IsWebSocket(); }

}  // namespace QZ
