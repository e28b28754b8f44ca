#include "node/error_publisher.h"

#include <string>

#include "log/forwarders.h"
#include "node/context_impl.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_quoting.h"

namespace QZ {

void ErrorPublisher::PublishError(std::string_view text) const {
  if (core_.LogsErrors()) Log::qzError(text);
  PublishErrorSilently(text);
}

void ErrorPublisher::PublishErrorSilently(std::string_view text) const {
  PublishErrorWithCategory(text, kErrorCategory);
}

void ErrorPublisher::PublishErrorWithCategory(std::string_view text, std::string_view category) const {
  std::string message = "A node from pool '" + core_.GetName() + "' ";
  // The hypervisor may set the identifier to what a peer asked for.
  if (const std::string identifier = core_.GetIdentifier(); !identifier.empty()) {
    message += "with the identifier '" + quotePeerValue(identifier) + "' ";
  }
  message += text;

  if (ContextImpl* context = core_.GetContext()) context->PublishError(message, category);
  link_.Send(JSON::JOStream().Add("_", "publishError").Add("message", message).ToMessage());
}

}  // namespace QZ
