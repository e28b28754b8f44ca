/*
 * Writes a client record as JSON for monitoring, with "disconnected" always true; the name, use
 * count and estimates are left out.
 */
#include "hypervisor/graph/client_record.h"

#include <qz/core/json/jostream.h>

#include "core/json/optional_members.h"

namespace QZ {

void ClientRecord::Write(JSON::JOStream& out) const {
  out.Add("uuid", uid.GetStringView()).Add("pool", pool).Add("start", start).Add("disconnected", true);
  addIfSet(out, "casuser", casUser);
  addIfSet(out, "host", host);
  addIfSet(out, "java", java);
  addIfSet(out, "web", web);
}

}  // namespace QZ
