#pragma once

#include <string>
#include <string_view>

#include <qz/log/internal_trace.h>

namespace QZ {

/// The trace of one request for a node. It always ends with the code 0, when it is destroyed: its other
/// events tell the outcome.
class SelectTrace : public InternalTrace {
 public:
  SelectTrace(const TraceContext& cause, std::string pool, std::string uniqueName);
  ~SelectTrace();

  void Accepted(std::string_view hypervisorId) const;
  void InfoPending() const;
  void InfoResolved(std::string_view hypervisorId, int index) const;
  void Warning(std::string_view reason) const;

 private:
  std::string pool_;
  std::string uniqueName_;
};

}  // namespace QZ
