#include <cstdlib>
#include <cstring>

#include <qz/auth/http_client.h>
#include <qz/core/result_code.h>

#include "auth/http_agent.h"
#include "core/ascii.h"

namespace QZ {
namespace {

int sendForText(HttpAgent& agent, const HttpRequest& request, ZRTUnicodeString& answer) {
  const HttpResponse response = agent.Send(request);
  if (response.IsComplete()) answer = fromUtf8String(response.body);
  return response.result;
}

bool isUnreserved(char c) {
  const char upper = toUpperAscii(c);
  return (upper >= 'A' && upper <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

HttpClient::HttpClient() : agent_(std::make_unique<HttpAgent>()) {}
HttpClient::~HttpClient() = default;

int HttpClient::Get(const char* url, char*& buffer, std::size_t& size, int timeoutMs) {
  buffer = nullptr;
  size = 0;
  const HttpResponse response = agent_->Send({.url = StringView(url).ToString(), .timeoutMs = timeoutMs});
  if (response.body.empty()) return response.result;

  buffer = static_cast<char*>(std::malloc(response.body.size() + 1));
  if (!buffer) return kOutOfMemory;
  size = response.body.size();
  std::memcpy(buffer, response.body.c_str(), size + 1);
  return response.result;
}

int HttpClient::Get(StringView url, ZRTUnicodeString& answer, int timeoutMs) {
  return sendForText(*agent_, {.url = url.ToString(), .timeoutMs = timeoutMs}, answer);
}

bool HttpClient::Get(StringView url, ZRTUnicodeString& answer) {
  return Get(url, answer, defaultTimeoutInMilliseconds) == 0;
}

int HttpClient::Post(StringView url, StringView body, HttpEncodingType type, ZRTUnicodeString& answer,
                     int timeoutMs) {
  return sendForText(*agent_, {HttpMethod::kPost, url.ToString(), body, type, timeoutMs}, answer);
}

bool HttpClient::Post(StringView url, StringView body, HttpEncodingType type, ZRTUnicodeString& answer) {
  return Post(url, body, type, answer, defaultTimeoutInMilliseconds) == 0;
}

int HttpClient::Post(StringView url, ZRTUnicodeString& answer, int timeoutMs) {
  return Post(url, {}, HttpEncodingType::kFormUrlEncoded, answer, timeoutMs);
}

bool HttpClient::Post(StringView url, ZRTUnicodeString& answer) {
  return Post(url, answer, defaultTimeoutInMilliseconds) == 0;
}

int HttpClient::Delete(StringView url, ZRTUnicodeString& answer, int timeoutMs) {
  return sendForText(*agent_, {.method = HttpMethod::kDelete, .url = url.ToString(), .timeoutMs = timeoutMs},
                     answer);
}

bool HttpClient::Delete(StringView url, ZRTUnicodeString& answer) {
  return Delete(url, answer, defaultTimeoutInMilliseconds) == 0;
}

bool HttpClient::AddRequestHeaders(StringView headers) {
  std::vector<HttpHeader> parsed;
  for (std::string_view rest = headers; !rest.empty();) {
    std::string_view line = takeUntil(rest, "\r\n");
    if (line.find(':') == std::string_view::npos) return false;
    const std::string_view name = takeUntil(line, ":");
    parsed.push_back({std::string(name), std::string(trimBlanks(line))});
  }
  return agent_->AddHeaders(parsed);
}

bool HttpClient::GetResponseHeader(std::string& headers) const {
  headers = agent_->GetLastHeaders();
  return !headers.empty();
}

bool HttpClient::GetResponseHeader(ZRTUnicodeString& headers) const {
  if (agent_->GetLastHeaders().empty()) return false;
  headers = fromUtf8String(agent_->GetLastHeaders());
  return true;
}

std::string HttpClient::EncodeURI(StringView text) {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isUnreserved(c)) {
      encoded += c;
    } else {
      encoded += {'%', kDigits[byte >> 4], kDigits[byte & 0xF]};
    }
  }
  return encoded;
}

ZRTUnicodeString HttpClient::EncodeURI(const ZRTUnicodeString& text) {
  return fromUtf8String(EncodeURI(StringView(text)));
}

bool HttpClient::GetCookie(StringView url, StringView name, std::string& value) {
  const auto found = HttpAgent().FindCookie(url.ToString(), name);
  if (found) value = *found;
  return found.has_value();
}

bool HttpClient::GetCookie(StringView url, StringView name, ZRTUnicodeString& value) {
  std::string text;
  const bool found = GetCookie(url, name, text);
  value = fromUtf8String(text);
  return found;
}

bool HttpClient::SetCookie(StringView url, StringView name, StringView value) {
  return HttpAgent::SetCookie(url.ToString(), name, value);
}

}  // namespace QZ
