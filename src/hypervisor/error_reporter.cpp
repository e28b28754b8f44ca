#include "hypervisor/error_reporter.h"

#include <qz/core/json/jostream.h>

#include "engine/engine.h"
#include "hypervisor/hypervisor_core.h"
#include "log/forwarders.h"
#include "node/context_impl.h"

namespace QZ {

void ErrorReporter::PublishError(const std::string& text) {
  Log::qzError(text);
  PublishErrorUnlogged(text);
}

void ErrorReporter::PublishErrorUnlogged(const std::string& text) {
  context_.PublishError(text);
  if (engine_.IsEngineThread()) {
    history_.Add(text);
  } else {
    engine_.PostText(makeMessage("publishError").Add("message", text).ToMessage());
  }
}

}  // namespace QZ
