#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <qz/core/export.h>
#include <qz/core/unicode_string.h>

namespace QZ {

class HttpAgent;

/// The content type of a POST body.
enum class HttpEncodingType { kFormUrlEncoded = 0, kPlainText = 1, kJson = 2 };

/// A small blocking client for http and https. One thread at a time.
///
/// A request succeeds (0, or true) when a complete answer arrived, whatever its status; redirects are not
/// followed. It fails, leaving `answer` as it was, when the time-out passes, the answer exceeds 6 MiB or the
/// server's certificate is not trusted. A time-out that is not positive stands for the default.
/// All clients share one process-wide cookie store.
class QZ_API HttpClient {
 public:
  static constexpr int defaultTimeoutInMilliseconds = 60000;

  HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  /// `buffer` receives the body followed by a NUL, to be released with `free`; null when there is none.
  int Get(const char* url, char*& buffer, std::size_t& size, int timeoutMs);
  int Get(StringView url, ZRTUnicodeString& answer, int timeoutMs);
  bool Get(StringView url, ZRTUnicodeString& answer);

  int Post(StringView url, StringView body, HttpEncodingType type, ZRTUnicodeString& answer, int timeoutMs);
  bool Post(StringView url, StringView body, HttpEncodingType type, ZRTUnicodeString& answer);
  int Post(StringView url, ZRTUnicodeString& answer, int timeoutMs);
  bool Post(StringView url, ZRTUnicodeString& answer);

  int Delete(StringView url, ZRTUnicodeString& answer, int timeoutMs);
  bool Delete(StringView url, ZRTUnicodeString& answer);

  /// Adds "Name: value\r\n" lines to the next request only; values of one name are joined with a comma.
  /// False, and nothing is added, when a line is malformed.
  bool AddRequestHeaders(StringView headers);

  /// The status line and header lines of the last request's answer, each ended by "\r\n". False when
  /// that request failed.
  bool GetResponseHeader(std::string& headers) const;
  bool GetResponseHeader(ZRTUnicodeString& headers) const;

  /// Percent-encodes every byte but ASCII letters, digits and "-._~".
  static std::string EncodeURI(StringView text);
  static ZRTUnicodeString EncodeURI(const ZRTUnicodeString& text);

  /// The value of the cookie that a request to `url` would carry. When there is none the result is false;
  /// the first form then leaves `value` alone and the second empties it.
  static bool GetCookie(StringView url, StringView name, std::string& value);
  static bool GetCookie(StringView url, StringView name, ZRTUnicodeString& value);

  /// Stores a cookie for the server of `url`; CAS sessions send it too. Neither text may be empty.
  static bool SetCookie(StringView url, StringView name, StringView value);

 private:
  std::unique_ptr<HttpAgent> agent_;
};

}  // namespace QZ
