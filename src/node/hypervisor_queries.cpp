#include "node/hypervisor_queries.h"

#include <memory>

#include "node/callback_results.h"
#include "node/library_node.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

constexpr int kPatienceInMs = 10'000;

JSON::JIStream askThrough(NodeImpl& node, const JSON::JOStream& question) {
  // Shared, because the answer may come after the wait has been given up.
  const auto answer = std::make_shared<JSON::JIStream>();
  const auto keep = [answer](const Message& text, Channel&) {
    answer->Parse(text);
    return kOk;
  };
  const auto done = std::make_shared<SignalerData>();
  const NodeId hypervisor = node.ToNodeId(node.EnsureHypervisorLink());
  const ResultCode result = node.SendRequestAndWait(new CallbackResults(node, keep, done), *done, hypervisor,
                                                    question.ToMessage(), {.timeout = kPatienceInMs});
  return result == kOk ? *answer : JSON::JIStream();
}

}  // namespace

JSON::JIStream askHypervisor(NodeImpl& node, const JSON::JOStream& question) {
  const NodeCore& core = node.GetParts().core;
  if (!core.IsStarted() || !core.ExpectsHypervisor()) return {};
  if (!core.GetEngine().IsEngineThread()) return askThrough(node, question);

  LibraryNode proxy("qz.local.requestHypervisorNode");
  return failed(proxy.Start(*core.GetContext())) ? JSON::JIStream() : askThrough(proxy.GetImpl(), question);
}

}  // namespace QZ
