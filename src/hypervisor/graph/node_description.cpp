/*
 * Turns a vertex into JSON members or a short text. The writers add to an object that the caller
 * has begun, so a description can be one part of a larger entry. `writeDescription` extends
 * `writeIdentity`, and the remaining functions need little more than the client id, from which
 * they take the number where the whole id would say too much.
 */
#include "hypervisor/graph/node_description.h"

#include <fmt/format.h>

#include "auth/connection_infos.h"
#include "core/json/optional_members.h"
#include "hypervisor/graph/graph_node.h"

namespace QZ {

void writeIdentity(const GraphNode& node, JSON::JOStream& out) {
  out.Add("uuid", node.GetUid().GetStringView()).Add("pool", node.GetPool());
  writeClientId(out, node.GetId());
  addIfSet(out, "identifier", node.GetIdentifier());
  addIfSet(out, "java", node.IsJava());
  addIfSet(out, "web", node.IsWeb());
  addIfSet(out, "containerized", node.IsContainerized());
  addIfSet(out, "direct", node.IsDirect());
  addIfSet(out, "podId", node.GetIdentity().podId);
  addIfSet(out, "user", node.GetIdentity().user);
  // A client without connection infos gets neither "casuser" nor "host".
  if (const auto identity = node.GetClient().GetConnectionInfos()) {
    addIfSet(out, "casuser", identity->StdCASUser());
    addIfSet(out, "host", identity->StdHost());
  }
}

void writeDescription(const GraphNode& node, JSON::JOStream& out) {
  if (const auto identity = node.GetClient().GetConnectionInfos(); identity && !node.GetTenant().empty()) {
    identity->SetTenant(node.GetTenant());
  }
  writeIdentity(node, out);
  // The number would mean nothing elsewhere; whether there is a process decides the transport.
  out.Add("pid", node.HasNoProcess() ? 0 : -1)
      .Add("hostname", node.GetIdentity().hostname)
      .Add("hypervisorPort", node.GetHypervisorPort())
      .Add("start", node.GetStartTime());
}

// The id goes into an object of its own, so it cannot clash with an id that `out` already has.
void writeDistant(const GraphNode& node, std::string_view privateIP, JSON::JOStream& out) {
  JSON::JOStream distant;
  writeClientId(distant, node.GetId());
  out.Add("distant", distant.Add("hostname", privateIP).Add("port", node.GetHypervisorPort()));
}

// Keeps the number of the id and puts 0 in place of its other part.
void writeIdAtHome(ClientId id, JSON::JOStream& out) {
  writeClientId(out, makeClientId(0, clientIdNumber(id)));
}

// The index is only the number within the id. Pool "render", no identifier and number 7 give
// "render (index:7)".
std::string describeNode(std::string_view pool, std::string_view identifier, ClientId id) {
  if (identifier.empty()) return fmt::format("{} (index:{})", pool, clientIdNumber(id));
  return fmt::format("{} (identifier:{}, index:{})", pool, identifier, clientIdNumber(id));
}

std::string describeNode(const GraphNode& node) {
  return describeNode(node.GetPool(), node.GetIdentifier(), node.GetId());
}

}  // namespace QZ
