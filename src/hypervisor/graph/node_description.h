#pragma once

#include <string>
#include <string_view>

#include <qz/core/json/jostream.h>

#include "engine/client.h"

namespace QZ {

class GraphNode;

/// Adds who `node` is: the members that all its descriptions share.
void writeIdentity(const GraphNode& node, JSON::JOStream& out);

/// Adds the members by which another hypervisor, or a monitoring tool, knows `node`.
void writeDescription(const GraphNode& node, JSON::JOStream& out);

/// Adds "distant", which names `node` in a message to another hypervisor. `privateIP` is our own.
void writeDistant(const GraphNode& node, std::string_view privateIP, JSON::JOStream& out);

/// Adds the id of a node as its own hypervisor knows it.
void writeIdAtHome(ClientId id, JSON::JOStream& out);

/// For events and errors: "render (identifier:a, index:7)".
std::string describeNode(std::string_view pool, std::string_view identifier, ClientId id);
std::string describeNode(const GraphNode& node);

}  // namespace QZ
