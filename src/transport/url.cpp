#include "transport/url.h"

#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr int kDefaultPort = 80;
constexpr int kDefaultSecurePort = 443;

bool takeSecureScheme(std::string_view& url) {
  return takePrefix(url, "wss://") || takePrefix(url, "https://");
}

}  // namespace

Url parseUrl(std::string_view url) {
  Url parts;
  if (!takePrefix(url, "ws://") && !takePrefix(url, "http://")) parts.secure = takeSecureScheme(url);

  std::string_view authority = takeField(url, "/");
  parts.path = "/" + std::string(url);
  const bool hasPort = authority.find(':') != std::string_view::npos;
  parts.host = takeField(authority, ":");
  parts.port = hasPort ? readLeadingInt(authority) : parts.secure ? kDefaultSecurePort : kDefaultPort;
  return parts;
}

bool isSecureUrl(std::string_view first, std::string_view second) {
  return takeSecureScheme(first) || takeSecureScheme(second);
}

}  // namespace QZ
