#include "transport/open_ssl.h"

#include <optional>

#include "platform/dynamic_library.h"

namespace QZ {
namespace {

using Platform::DynamicLibrary;

#define QZ_BIND_FUNCTION(name) complete &= library.Bind(api.name, #name);

bool bindCrypto(const DynamicLibrary& library, OpenSsl& api) {
  bool complete = true;
  QZ_CRYPTO_FUNCTIONS(QZ_BIND_FUNCTION)
  return complete;
}

bool bindSsl(const DynamicLibrary& library, OpenSsl& api) {
  bool complete = true;
  QZ_SSL_FUNCTIONS(QZ_BIND_FUNCTION)
  return complete;
}

std::optional<OpenSsl> load() {
  const DynamicLibrary crypto = DynamicLibrary::Load("libcrypto.so.3");
  const DynamicLibrary ssl = DynamicLibrary::Load("libssl.so.3");
  OpenSsl api;
  if (!bindCrypto(crypto, api) || !bindSsl(ssl, api)) return std::nullopt;
  crypto.Pin();
  ssl.Pin();
  return api;
}

}  // namespace

const OpenSsl* OpenSsl::Get() {
  static const std::optional<OpenSsl> api = load();
  return api ? &*api : nullptr;
}

}  // namespace QZ
