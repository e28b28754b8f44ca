#include "auth/cookie_jar.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <sstream>

#include "core/ascii.h"

namespace QZ {
namespace {

// Together these bound the memory that servers can make a jar hold.
constexpr std::size_t kMaxCookieSize = 8192;
constexpr std::size_t kMaxCookies = 3000;

constexpr long long kMaxAgeInSeconds = 400LL * 24 * 60 * 60;

bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F; }

bool isAddress(std::string_view host) {
  return host.starts_with('[') || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool isSubdomain(std::string_view host, const std::string& domain) {
  return host.ends_with('.' + domain) && domain.find('.') != std::string::npos && !isAddress(host);
}

std::string asFolder(std::string_view path) { return std::string(path) + (path.ends_with('/') ? "" : "/"); }

std::optional<std::time_t> parseMaxAge(std::string_view text) {
  long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds <= 0 ? 0 : std::time(nullptr) + std::min(seconds, kMaxAgeInSeconds);
}

/// "Thu, 01 Jan 1970 00:00:00 GMT", also with dashes in the date or a year of two digits.
std::optional<std::time_t> parseDate(std::string_view text) {
  takeUntil(text, ",");
  std::string date(trimBlanks(text));
  std::replace(date.begin(), date.end(), '-', ' ');
  std::istringstream in(date);
  in.imbue(std::locale::classic());

  std::tm time{};
  int year = 0;
  in >> std::get_time(&time, "%d %b") >> year >> std::ws >> std::get_time(&time, "%H:%M:%S");
  if (!in || year < 0) return std::nullopt;
  if (year < 100) year += year < 70 ? 2000 : 1900;
  time.tm_year = year - 1900;
  return timegm(&time);
}

}  // namespace

std::optional<CookieJar::Cookie> CookieJar::Cookie::Parse(const CookieSite& origin, std::string_view text) {
  if (text.size() > kMaxCookieSize || std::any_of(text.begin(), text.end(), isControl)) return std::nullopt;
  std::string_view pair = takeUntil(text, ";");
  if (pair.find('=') == std::string_view::npos) return std::nullopt;

  Cookie cookie;
  cookie.name = trimBlanks(takeUntil(pair, "="));
  cookie.value = trimBlanks(pair);
  std::optional<std::time_t> maxAge;
  while (!text.empty()) {
    std::string_view attribute = takeUntil(text, ";");
    const std::string key = toUpperAscii(trimBlanks(takeUntil(attribute, "=")));
    const std::string_view value = trimBlanks(attribute);
    if (key == "DOMAIN") cookie.domain = toUpperAscii(value.substr(value.starts_with('.') ? 1 : 0));
    if (key == "PATH" && value.starts_with('/')) cookie.path = asFolder(value);
    if (key == "SECURE") cookie.secureOnly = true;
    if (key == "EXPIRES") cookie.expiry = parseDate(value);
    if (key == "MAX-AGE") maxAge = parseMaxAge(value);
  }
  if (maxAge) cookie.expiry = maxAge;

  const std::string host = toUpperAscii(origin.host);
  cookie.includesSubdomains = !cookie.domain.empty();
  if (!cookie.includesSubdomains) cookie.domain = host;
  if (cookie.name.empty() || (host != cookie.domain && !isSubdomain(host, cookie.domain)))
    return std::nullopt;
  return cookie;
}

bool CookieJar::Cookie::GoesTo(const CookieSite& site) const {
  const std::string host = toUpperAscii(site.host);
  return (host == domain || (includesSubdomains && isSubdomain(host, domain))) &&
         asFolder(site.path).starts_with(path) && (site.secure || !secureOnly) && !HasExpired();
}

bool CookieJar::Store(const CookieSite& origin, std::string_view setCookie) {
  auto cookie = Cookie::Parse(origin, setCookie);
  if (!cookie) return false;

  const std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const Cookie& old) {
    return old.HasExpired() ||
           (old.name == cookie->name && old.domain == cookie->domain && old.path == cookie->path);
  });
  if (cookie->HasExpired()) return true;
  if (cookies_.size() == kMaxCookies) cookies_.erase(cookies_.begin());
  cookies_.push_back(std::move(*cookie));
  return true;
}

CookieValues CookieJar::Select(const CookieSite& site) const {
  CookieValues values;
  std::map<std::string_view, std::size_t> longestPath;
  const std::lock_guard lock(mutex_);
  for (const Cookie& cookie : cookies_) {
    if (!cookie.GoesTo(site) || cookie.path.size() < longestPath[cookie.name]) continue;
    longestPath[cookie.name] = cookie.path.size();
    values[cookie.name] = cookie.value;
  }
  return values;
}

}  // namespace QZ
