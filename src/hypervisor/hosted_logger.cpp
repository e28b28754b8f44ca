#include "hypervisor/hosted_logger.h"

#include <qz/log/log.h>
#include <qz/logger/logger_node.h>

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "logger/log_context_node_impl.h"
#include "node/node_impl.h"

namespace QZ {

HostedLogger::HostedLogger(HypervisorCore& core) : core_(core) {
  if (core.settings.HasLogger()) node_ = std::make_unique<LoggerNode>(*core.settings.logger);
}

HostedLogger::~HostedLogger() {
  if (ownsProcessLog_) Log::Finish();
}

void HostedLogger::Start() {
  if (!node_) return;
  NodeImpl::Of(*node_).Start(core_.context);  // It reports its own failure to the context.

  ownsProcessLog_ = GetLogProvider() == LogProvider::kHypervisor;
  if (ownsProcessLog_) LogContextNodeImpl::Install(LoggerConnection::WithinHypervisor(core_.context));
}

}  // namespace QZ
