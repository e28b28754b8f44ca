#include <qz/auth/cas_session.h>

#include "auth/connection_infos.h"

namespace QZ {

std::string ConnectionInfos::ResolveServiceURL(const std::string&) const { return {}; }

std::unique_ptr<CASSession> ConnectionInfos::RequestCASSessionBySecret() const { return nullptr; }

}  // namespace QZ
