#include "transport/proxy.h"

#include <fmt/core.h>

#include <qz/core/binary.h>
#include <qz/core/string_view.h>
#include <qz/transport/basic_authentication.h>

#include "transport/http_head.h"
#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr int kSuccessClass = 2;
constexpr int kProxyAuthenticationRequired = 407;

enum class ProxyKind { kPlain, kSecure, kSocks };

std::optional<ProxyKind> readKeyword(std::string_view word) {
  if (word == "PROXY" || word == "HTTP") return ProxyKind::kPlain;
  if (word == "HTTPS") return ProxyKind::kSecure;
  if (word == "SOCKS" || word == "SOCKS4" || word == "SOCKS5") return ProxyKind::kSocks;
  return std::nullopt;
}

}  // namespace

std::string BasicAuthentication(const std::string& user, const std::string& password) {
  const std::string credentials = user + ":" + password;
  return "Basic " + Binary::ToBase64(credentials.data(), credentials.size());
}

std::vector<std::string> parseProxyList(std::string_view text) {
  std::vector<std::string> entries;
  ProxyKind kind = ProxyKind::kPlain;
  while (!text.empty()) {
    const std::string_view word = takeField(text, "; ");
    if (word.empty()) continue;
    const std::optional<ProxyKind> keyword = readKeyword(word);
    if (!keyword && kind == ProxyKind::kPlain) entries.emplace_back(word);
    if (!keyword && kind == ProxyKind::kSecure) entries.push_back("https://" + std::string(word));
    kind = keyword.value_or(ProxyKind::kPlain);
  }
  if (entries.empty()) entries.emplace_back(kDirectEntry);
  return entries;
}

void proxyAuthenticate(std::string_view answer, std::string& authorizationLine,
                       const ProxyAuthenticationCallback& callback) {
  std::optional<std::string_view> challenge = getHeaderValue(answer, "Proxy-Authenticate: ");
  if (!challenge || !callback) return;
  const StringView scheme = takeField(*challenge, " ");
  authorizationLine = fmt::format("Proxy-Authorization: {}\r\n", callback(scheme));
}

bool connectTunnel(Socket& socket, const std::string& host, unsigned port, std::string& authorizationLine,
                   const ProxyAuthenticationCallback& callback) {
  HttpHeadReader answer;
  if (!answer.Ask(socket, fmt::format("CONNECT {}:{} HTTP/1.1\r\n{}\r\n", host, port, authorizationLine))) {
    return false;
  }
  const int status = getHttpStatus(answer.GetText());
  if (status == kProxyAuthenticationRequired)
    proxyAuthenticate(answer.GetText(), authorizationLine, callback);
  return status / 100 == kSuccessClass;
}

}  // namespace QZ
