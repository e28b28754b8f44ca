#pragma once

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

namespace QZ {

class NodeImpl;

/// Puts a question to the node's hypervisor, and waits up to 10 s for its answer; an empty object without
/// one. Inside a handler the question goes through a temporary node, so that the handlers are not re-entered.
JSON::JIStream askHypervisor(NodeImpl& node, const JSON::JOStream& question);

}  // namespace QZ
