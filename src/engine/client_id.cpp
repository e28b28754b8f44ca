#include "engine/client_id.h"

#include <atomic>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "engine/client.h"

namespace QZ {

void writeClientId(JSON::JOStream& object, ClientId id) {
  object.Add("hypervisorId", clientIdHypervisor(id)).Add("id", clientIdNumber(id));
}

ClientId readClientId(const JSON::JIStream& object) {
  return makeClientId(object.ReadUint32("hypervisorId"), object.ReadInt32("id"));
}

ClientId readClientIdFor(const JSON::JIStream& object, const Client& client) {
  return makeClientId(clientIdHypervisor(client.GetId()), object.ReadInt32("id"));
}

bool hasClientId(const JSON::JIStream& object) { return object.Exist("hypervisorId") && object.Exist("id"); }

std::int32_t nextConnectionNumber() {
  static std::atomic<std::int32_t> last = 0;
  return ++last;
}

}  // namespace QZ
