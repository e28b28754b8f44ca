#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/auth/http_client.h>

#include "auth/cookie_jar.h"

namespace QZ {

enum class HttpMethod { kGet, kPost, kDelete };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url{};
  std::string_view body{};
  HttpEncodingType bodyType = HttpEncodingType::kFormUrlEncoded;
  /// Bounds the whole exchange. When not positive, the default.
  int timeoutMs = HttpClient::defaultTimeoutInMilliseconds;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

/// After a failure only `result` is set.
struct HttpResponse {
  static constexpr int kNoStatus = -1;

  bool IsComplete() const { return result == 0; }
  /// Complete, and no refusal or error of the server.
  bool IsAccepted() const { return IsComplete() && status < 400; }

  /// The values of every header of that name, in order.
  std::vector<std::string_view> FindHeaderValues(std::string_view name) const;

  /// 0, or libcurl's error code.
  int result = 0;
  int status = kNoStatus;
  /// The status line and the header lines, each ended by "\r\n".
  std::string headers{};
  std::string body{};
};

/// Single exchanges through libcurl, which is loaded on first use. Keeps connections open between them, and
/// knows nothing of cookies. One thread at a time.
class HttpTransfer {
 public:
  static constexpr std::size_t kMaxAnswerSize = 6 << 20;

  /// Reads `url` as a request would. Nothing unless it is a well-formed http or https URL.
  static std::optional<CookieSite> ParseSite(const std::string& url);

  HttpResponse Perform(const HttpRequest& request, const std::vector<HttpHeader>& headers);

 private:
  struct HandleCloser {
    void operator()(void* handle) const;
  };

  std::unique_ptr<void, HandleCloser> handle_;
};

}  // namespace QZ
