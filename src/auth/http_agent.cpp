#include "auth/http_agent.h"

#include <algorithm>
#include <utility>

#include "core/ascii.h"

namespace QZ {
namespace {

struct ProcessCookies {
  CookieJar all;
  CookieJar setByProgram;
};

ProcessCookies& processCookies() {
  static auto* const cookies = new ProcessCookies;
  return *cookies;
}

bool isToken(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](unsigned char c) {
    return c > ' ' && c < 0x7F && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  });
}

bool isWellFormed(const HttpHeader& header) {
  return isToken(header.name) &&
         header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

bool HttpAgent::AddHeaders(const std::vector<HttpHeader>& headers) {
  if (!std::all_of(headers.begin(), headers.end(), isWellFormed)) return false;
  for (const HttpHeader& header : headers) MergeHeader(header);
  return true;
}

void HttpAgent::MergeHeader(const HttpHeader& header) {
  for (HttpHeader& known : nextHeaders_) {
    if (!equalsIgnoringCase(known.name, header.name)) continue;
    known.value.append(equalsIgnoringCase(header.name, "Cookie") ? "; " : ", ").append(header.value);
    return;
  }
  nextHeaders_.push_back(header);
}

HttpResponse HttpAgent::Send(const HttpRequest& request) {
  const auto site = HttpTransfer::ParseSite(request.url);
  if (site) {
    for (const auto& [name, value] : SelectCookies(*site))
      MergeHeader({"Cookie", std::string(name).append("=").append(value)});
  }
  HttpResponse response = transfer_.Perform(request, std::exchange(nextHeaders_, {}));
  if (site) KeepCookies(*site, response);
  lastHeaders_ = response.headers;
  return response;
}

std::optional<std::string> HttpAgent::FindCookie(const std::string& url, std::string_view name) const {
  const auto site = HttpTransfer::ParseSite(url);
  if (!site) return std::nullopt;
  const CookieValues values = SelectCookies(*site);
  const auto found = values.find(name);
  return found == values.end() ? std::nullopt : std::optional(found->second);
}

bool HttpAgent::SetCookie(const std::string& url, std::string_view name, std::string_view value) {
  if (!isToken(name) || value.empty()) return false;
  const auto site = HttpTransfer::ParseSite(url);
  const std::string cookie = std::string(name).append("=").append(value);
  return site && processCookies().setByProgram.Store(*site, cookie) &&
         processCookies().all.Store(*site, cookie);
}

CookieValues HttpAgent::SelectCookies(const CookieSite& site) const {
  if (cookies_ == Cookies::kShared) return processCookies().all.Select(site);
  CookieValues values = ownCookies_.Select(site);
  values.merge(processCookies().setByProgram.Select(site));
  return values;
}

void HttpAgent::KeepCookies(const CookieSite& site, const HttpResponse& response) {
  for (const std::string_view cookie : response.FindHeaderValues("set-cookie")) {
    processCookies().all.Store(site, cookie);
    if (cookies_ == Cookies::kPrivate && response.IsAccepted()) ownCookies_.Store(site, cookie);
  }
}

}  // namespace QZ
