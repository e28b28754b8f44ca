#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/cookie_jar.h"
#include "auth/http_transfer.h"

namespace QZ {

/// An HTTP client with cookies and added headers: what `HttpClient` and CAS sessions are made of, and the
/// handier interface inside the library. One thread at a time.
///
///     const HttpResponse response = HttpAgent().Send({.url = url, .timeoutMs = 5000});
class HttpAgent {
 public:
  enum class Cookies {
    /// Sends whatever the process-wide store holds.
    kShared,
    /// Acts for one user: sends only what its own accepted requests brought and what the program stored with
    /// `SetCookie`, its own first. What it receives still reaches the process-wide store.
    kPrivate,
  };

  explicit HttpAgent(Cookies cookies = Cookies::kShared) : cookies_(cookies) {}

  /// For the next request only. False, and nothing is added, when the name or the value is malformed.
  bool AddHeaders(const std::vector<HttpHeader>& headers);

  /// Blocks until the answer is complete or the request has failed.
  HttpResponse Send(const HttpRequest& request);

  /// The `headers` of the last response.
  const std::string& GetLastHeaders() const { return lastHeaders_; }

  /// The cookie of that name that this agent would send to `url`.
  std::optional<std::string> FindCookie(const std::string& url, std::string_view name) const;

  /// Stores a cookie for every agent of the process.
  static bool SetCookie(const std::string& url, std::string_view name, std::string_view value);

 private:
  void MergeHeader(const HttpHeader& header);
  CookieValues SelectCookies(const CookieSite& site) const;
  void KeepCookies(const CookieSite& site, const HttpResponse& response);

  Cookies cookies_;
  CookieJar ownCookies_;
  std::vector<HttpHeader> nextHeaders_;
  std::string lastHeaders_;
  HttpTransfer transfer_;
};

}  // namespace QZ
