/*
 * Turns the arguments of the `Context` constructors into one address string and leaves the rest to
 * a shared `ContextImpl`.
 */
#include <string>
#include <utility>

#include <qz/node/context.h>

#include "node/context_impl.h"
#include "transport/url.h"

namespace QZ {
namespace {

std::string socketAddress(StringView host, int port, Secured secured) {
  return (secured == Secured::kYes ? "https://" : "") + host.ToString() + ":" + std::to_string(port);
}

std::string webSocketAddress(StringView address, bool secure) {
  if (address.starts_with("ws://") || address.starts_with("wss://")) return address;
  return (secure ? "wss://" : "ws://") + address.ToString();
}

}  // namespace

Context::Context() : impl_(std::make_shared<ContextImpl>()) {}

Context::Context(int port) : Context("127.0.0.1", port, Secured::kNo) {}

Context::Context(StringView host, int port, Secured secured)
    : impl_(std::make_shared<ContextImpl>(socketAddress(host, port, secured))) {}

Context::Context(StringView address, bool secure, GrantingCallback grantingCallback)
    : impl_(std::make_shared<ContextImpl>(webSocketAddress(address, secure), ContextImpl::Link::kWebSocket,
                                          std::move(grantingCallback))) {}

Context::Context(std::shared_ptr<ContextImpl> impl) : impl_(std::move(impl)) {}

bool Context::HasHypervisor() {
  int port = 0;
  return HasHypervisor(port);
}

bool Context::HasHypervisor(int& port) {
  // Looks at the environment, not at a context. An empty variable puts -1 in the default address
  // as its port.
  port = parseUrl(ContextImpl::GetDefaultAddress()).port;
  return port != -1;
}

bool Context::NoHypervisor() const { return impl_->NoHypervisor(); }

ResultCode Context::RegisterErrors(const ErrorCallback& callback) {
  impl_->RegisterErrors(callback);
  return kOk;
}

ResultCode Context::RegisterErrors(const std::function<void(const ZRTUnicodeString&)>& callback) {
  // An empty function must stay empty to remove the callback; wrapped in the lambda it would look
  // set, and calling it would throw.
  if (!callback) return RegisterErrors(ErrorCallback());
  return RegisterErrors([callback](const StringView& prefix, const StringView& message) {
    callback(ZRTUnicodeString(prefix.ToString().append(message.ToStd())));
  });
}

}  // namespace QZ
