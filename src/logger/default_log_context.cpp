#include <qz/log/log_provider.h>
#include <qz/node/private_services.h>

#include "log/event_library_log_context.h"
#include "log/log_settings.h"
#include "logger/log_context_node_impl.h"

namespace QZ {

std::unique_ptr<LogContextImpl> CreateDefaultLogContextImpl() {
  switch (GetLogProvider()) {
    case LogProvider::kEventLibrary:
    case LogProvider::kEventLibraryAlias:
      return std::make_unique<EventLibraryLogContext>("QZEvents");
    case LogProvider::kUrl:
      return std::make_unique<LogContextNodeImpl>(LoggerConnection::ToUrl(GetLogUrl()));
    case LogProvider::kEmbedded:
      return std::make_unique<LogContextNodeImpl>(LoggerConnection::Embedded(GetLogLevel()));
    default:
      return nullptr;
  }
}

void PrivateServices::SetLoggerContext(const std::shared_ptr<ContextImpl>& context) {
  LogContextNodeImpl::Install(LoggerConnection::ThroughHypervisor(context));
  SetLogProvider(LogProvider::kHostContext);
}

void PrivateServices::SetLoggerUrl(const std::string& url) {
  LogContextNodeImpl::Install(LoggerConnection::ToUrl(url));
  SetLogProvider(LogProvider::kUrl);
}

}  // namespace QZ
