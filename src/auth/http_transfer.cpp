#include "auth/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>

#include <qz/core/environment.h>

#include "core/ascii.h"
#include "platform/dynamic_library.h"

namespace QZ {
namespace {

constexpr std::size_t kMaxHeadersSize = 256 << 10;

#define QZ_CURL_FUNCTIONS(FUNCTION) \
  FUNCTION(global_init)             \
  FUNCTION(easy_init)               \
  FUNCTION(easy_reset)              \
  FUNCTION(easy_setopt)             \
  FUNCTION(easy_perform)            \
  FUNCTION(easy_getinfo)            \
  FUNCTION(easy_cleanup)            \
  FUNCTION(slist_append)            \
  FUNCTION(slist_free_all)          \
  FUNCTION(url)                     \
  FUNCTION(url_set)                 \
  FUNCTION(url_get)                 \
  FUNCTION(url_cleanup)             \
  FUNCTION(free)

struct Curl {
#define QZ_DECLARE(name) decltype(&::curl_##name) name = nullptr;
  QZ_CURL_FUNCTIONS(QZ_DECLARE)
};

std::optional<Curl> loadCurl() {
  const auto library = Platform::DynamicLibrary::Load("libcurl.so.4");
  Curl functions;
#define QZ_BIND(name) \
  if (!library.Bind(functions.name, "curl_" #name)) return std::nullopt;
  QZ_CURL_FUNCTIONS(QZ_BIND)
  library.Pin();
  if (functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
  return functions;
}

/// Empty when the library is not installed.
const std::optional<Curl>& curl() {
  static const std::optional<Curl> functions = loadCurl();
  return functions;
}

std::string getUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl()->url_get(url, part, &text, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, decltype(Curl::free)> owner(text, curl()->free);
  return text;
}

const char* getContentType(HttpEncodingType type) {
  switch (type) {
    case HttpEncodingType::kPlainText:
      return "text/plain; charset=utf-8";
    case HttpEncodingType::kJson:
      return "application/json";
    default:
      return "application/x-www-form-urlencoded";
  }
}

/// The state of one request, from setting the handle's options to the answer.
class Exchange {
 public:
  explicit Exchange(CURL* handle) : handle_(handle) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ~Exchange() {
    curl()->easy_reset(handle_);
    curl()->slist_free_all(headerLines_);
  }

  HttpResponse Run(const HttpRequest& request, const std::vector<HttpHeader>& headers) {
    SetTarget(request);
    SetTrustStore();
    SetMethod(request);
    SetHeaders(request, headers);
    SetReceivers();
    if (error_ == CURLE_OK) Check(curl()->easy_perform(handle_));
    if (error_ != CURLE_OK) return {.result = error_};

    long status = 0;
    curl()->easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    response_.status = static_cast<int>(status);
    return std::move(response_);
  }

 private:
  /// The first error is the one reported.
  void Check(CURLcode code) {
    if (error_ == CURLE_OK) error_ = code;
  }

  template <class Value>
  void Set(CURLoption option, Value value) {
    Check(curl()->easy_setopt(handle_, option, value));
  }

  void SetTarget(const HttpRequest& request) {
    const long timeoutMs =
        request.timeoutMs > 0 ? request.timeoutMs : HttpClient::defaultTimeoutInMilliseconds;
    Set(CURLOPT_URL, request.url.c_str());
    Set(CURLOPT_PROTOCOLS_STR, "http,https");
    Set(CURLOPT_TIMEOUT_MS, timeoutMs);
    Set(CURLOPT_NOSIGNAL, 1L);
  }

  /// libcurl ignores the variables that move OpenSSL's trust store, which our other TLS clients follow.
  void SetTrustStore() {
    const std::string file = getEnvAsString("SSL_CERT_FILE");
    const std::string folder = getEnvAsString("SSL_CERT_DIR");
    if (!file.empty()) Set(CURLOPT_CAINFO, file.c_str());
    if (!folder.empty()) Set(CURLOPT_CAPATH, folder.c_str());
  }

  void SetMethod(const HttpRequest& request) {
    if (request.method == HttpMethod::kDelete) Set(CURLOPT_CUSTOMREQUEST, "DELETE");
    if (request.method != HttpMethod::kPost) return;
    Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A null pointer would make libcurl read the body from standard input.
    Set(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  void SetHeaders(const HttpRequest& request, const std::vector<HttpHeader>& headers) {
    // To libcurl "Name:" means no such header, and "Name;" an empty one.
    for (const auto& [name, value] : headers)
      AddHeaderLine(std::string(name).append(value.empty() ? ";" : ": ").append(value));
    const bool hasType = std::any_of(headers.begin(), headers.end(), [](const HttpHeader& header) {
      return equalsIgnoringCase(header.name, "Content-Type");
    });
    if (request.method == HttpMethod::kPost && !hasType) {
      AddHeaderLine(std::string("Content-Type: ") + getContentType(request.bodyType));
    }
    AddHeaderLine("Expect:");
    Set(CURLOPT_HTTPHEADER, headerLines_);
  }

  void AddHeaderLine(const std::string& line) {
    curl_slist* longer = curl()->slist_append(headerLines_, line.c_str());
    if (!longer) return Check(CURLE_OUT_OF_MEMORY);
    headerLines_ = longer;
  }

  void SetReceivers() {
    Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Set(CURLOPT_HEADERFUNCTION, &Receive<&Exchange::OnHeaderLine>);
    Set(CURLOPT_HEADERDATA, this);
    Set(CURLOPT_WRITEFUNCTION, &Receive<&Exchange::OnBody>);
    Set(CURLOPT_WRITEDATA, this);
  }

  /// Returning less than `size` makes libcurl give up.
  template <void (Exchange::*receiver)(std::string_view)>
  static std::size_t Receive(char* data, std::size_t, std::size_t size, void* self) noexcept {
    auto& exchange = *static_cast<Exchange*>(self);
    try {
      (exchange.*receiver)({data, size});
    } catch (const std::bad_alloc&) {
      exchange.Check(CURLE_OUT_OF_MEMORY);
    }
    return exchange.error_ == CURLE_OK ? size : 0;
  }

  void OnHeaderLine(std::string_view line) {
    headerBytes_ += line.size();
    if (headerBytes_ > kMaxHeadersSize) return Check(CURLE_FILESIZE_EXCEEDED);
    // Only the last of several status lines is the answer's: the others are interim.
    if (line.starts_with("HTTP/")) response_.headers.clear();
    line = line.substr(0, line.find_first_of("\r\n"));
    if (!line.empty()) response_.headers.append(line).append("\r\n");
  }

  void OnBody(std::string_view bytes) {
    if (response_.body.size() + bytes.size() > HttpTransfer::kMaxAnswerSize)
      return Check(CURLE_FILESIZE_EXCEEDED);
    response_.body.append(bytes);
  }

  CURL* handle_;
  curl_slist* headerLines_ = nullptr;
  CURLcode error_ = CURLE_OK;
  std::size_t headerBytes_ = 0;
  HttpResponse response_;
};

}  // namespace

std::vector<std::string_view> HttpResponse::FindHeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (std::string_view rest = headers; !rest.empty();) {
    std::string_view line = takeUntil(rest, "\r\n");
    if (equalsIgnoringCase(takeUntil(line, ":"), name)) values.push_back(trimBlanks(line));
  }
  return values;
}

std::optional<CookieSite> HttpTransfer::ParseSite(const std::string& url) {
  if (!curl() || url.find('\0') != std::string::npos) return std::nullopt;
  const std::unique_ptr<CURLU, decltype(Curl::url_cleanup)> parsed(curl()->url(), curl()->url_cleanup);
  if (!parsed || curl()->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;

  const std::string scheme = getUrlPart(parsed.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return CookieSite{getUrlPart(parsed.get(), CURLUPART_HOST), getUrlPart(parsed.get(), CURLUPART_PATH),
                    scheme == "https"};
}

HttpResponse HttpTransfer::Perform(const HttpRequest& request, const std::vector<HttpHeader>& headers) {
  if (curl() && !handle_) handle_.reset(curl()->easy_init());
  if (!handle_) return {.result = CURLE_FAILED_INIT};
  if (!ParseSite(request.url)) return {.result = CURLE_URL_MALFORMAT};
  return Exchange(handle_.get()).Run(request, headers);
}

void HttpTransfer::HandleCloser::operator()(void* handle) const { curl()->easy_cleanup(handle); }

}  // namespace QZ
