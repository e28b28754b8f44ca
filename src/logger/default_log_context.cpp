#include <qz/log/log_provider.h>

#include "log/event_library_log_context.h"

namespace QZ {

std::unique_ptr<LogContextImpl> CreateDefaultLogContextImpl() {
  switch (GetLogProvider()) {
    case LogProvider::kEventLibrary:
    case LogProvider::kEventLibraryAlias:
      return std::make_unique<EventLibraryLogContext>("QZEvents");
    default:
      return nullptr;
  }
}

}  // namespace QZ
