#include <qz/auth/cas_session.h>

#include "auth/connection_infos.h"
#include "node/service_registry.h"

namespace QZ {

std::optional<std::string> lookUpService(ContextImpl&, const ServiceQuery&) { return std::nullopt; }

std::string ConnectionInfos::ResolveServiceURL(const std::string&) const { return {}; }

std::unique_ptr<CASSession> ConnectionInfos::RequestCASSessionBySecret() const { return nullptr; }

}  // namespace QZ
