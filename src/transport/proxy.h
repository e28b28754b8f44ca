#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QZ {

class Socket;
class StringView;

/// From the scheme of a proxy's challenge (such as "Basic") to the value of Proxy-Authorization.
using ProxyAuthenticationCallback = std::function<std::string(const StringView& scheme)>;

/// The entry of a proxy list that stands for no proxy.
inline constexpr std::string_view kDirectEntry = "DIRECT";

/// The entries of a list such as "PROXY a:3128; HTTPS b:443; DIRECT", here "a:3128", "https://b:443" and
/// "DIRECT". SOCKS proxies are left out. Never empty: "DIRECT" stands in.
std::vector<std::string> parseProxyList(std::string_view text);

/// Sets `authorizationLine` to the header line that meets the challenge in `answer`, if there is one.
void proxyAuthenticate(std::string_view answer, std::string& authorizationLine,
                       const ProxyAuthenticationCallback& callback);

/// Asks the proxy behind `socket` for a tunnel, sending `authorizationLine` (which may be empty). When the
/// proxy refuses with a challenge, the line is updated for a next attempt.
bool connectTunnel(Socket& socket, const std::string& host, unsigned port, std::string& authorizationLine,
                   const ProxyAuthenticationCallback& callback);

}  // namespace QZ
