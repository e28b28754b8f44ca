#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "hypervisor/hypervisor_impl.h"
#include "node/context_impl.h"
#include "node/library_node.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/test_hypervisor.h"
#include "support/wait.h"

namespace QZ::Testing {

inline int countHypervisorsSeenBy(const TestHypervisor& hypervisor) {
  return hypervisor.Ask(R"({"_":"nbHypervisors"})").ReadInt32("answer");
}

/// Links `newcomer`, which is alone, with the whole grid of `member`.
inline void joinGridOf(TestHypervisor& member, TestHypervisor& newcomer) {
  const int size = countHypervisorsSeenBy(member) + 1;
  newcomer.Impl().Link("127.0.0.1", member.Port());
  if (!waitUntil([&] {
        return countHypervisorsSeenBy(member) == size && countHypervisorsSeenBy(newcomer) == size;
      })) {
    throw std::runtime_error("the hypervisors do not link");
  }
}

inline std::string checkInternals(const TestHypervisor& hypervisor, const std::string& check) {
  return hypervisor.Connect().Request(R"({"_":"checkInternals","check":")" + check + "\"}").at(0);
}

/// A node that may select the library's own pools, and whose traffic is never recorded.
class InsiderNode final : public LibraryNode {
 public:
  explicit InsiderNode(const Context& context) : LibraryNode("qz.insider") { Start(*context.GetImpl()); }

  /// The id is pending at first.
  NodeId Select(std::string_view poolName) {
    NodePool pool;
    NodeId id;
    GetImpl().Connect(poolName, pool);
    pool.Select(id);
    return id;
  }
};

}  // namespace QZ::Testing
