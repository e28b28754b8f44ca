#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The head of an HTTP request or answer: its first line and its headers, up to the blank line.

namespace QZ {

class Socket;

inline constexpr std::string_view kEndOfLine = "\r\n";

/// The untrimmed rest of the first complete line that begins with `name` in any letter case.
/// `name` includes its colon, as in "Host: ".
std::optional<std::string_view> getHeaderValue(std::string_view head, std::string_view name);

/// The status of an answer; 0 when it does not begin like one.
int getHttpStatus(std::string_view head);

/// Collects a head from a socket, and leaves there the bytes behind it.
class HttpHeadReader {
 public:
  enum class Status { kIncomplete, kComplete, kFailed };

  /// Takes what has arrived, without blocking. Fails when the connection is lost or the head is too long.
  Status Read(Socket& socket);

  /// Sends `request` and waits for the head of the answer. False when the peer takes over kPeerPatience for
  /// either, or Read would fail.
  bool Ask(Socket& socket, std::string_view request);

  const std::string& GetText() const { return text_; }

 private:
  Status Append(Socket& socket, std::chrono::milliseconds patience);

  std::string text_;
};

}  // namespace QZ
