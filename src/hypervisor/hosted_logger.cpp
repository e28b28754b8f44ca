#include "hypervisor/hosted_logger.h"

namespace QZ {

HostedLogger::HostedLogger(HypervisorCore& core) : core_(core) {}

HostedLogger::~HostedLogger() = default;

void HostedLogger::Start() {}

}  // namespace QZ
