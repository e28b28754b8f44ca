/*
 * Fills an identity from JSON, first with the fallback hostname and then through the same Update()
 * that later messages use, so a message without "hostname" or "user" leaves the earlier value
 * standing.
 */
#include "hypervisor/graph/peer_identity.h"

#include <qz/core/json/jistream.h>

namespace QZ {

PeerIdentity PeerIdentity::Read(const JSON::JIStream& json, const std::string& defaultHostname) {
  PeerIdentity identity;
  identity.hostname = defaultHostname;
  identity.podId = json.ReadStdString("podId");
  identity.Update(json);
  return identity;
}

void PeerIdentity::Update(const JSON::JIStream& json) {
  // Read() starts with an empty processUid, so there the declared pid is taken.
  if (processUid.empty()) pid = json.ReadInt32("pid");
  revision = json.ReadInt32("revision");
  if (json.Exist("hostname")) hostname = json.ReadStdString("hostname");
  if (json.Exist("user")) user = json.ReadStdString("user");
}

}  // namespace QZ
