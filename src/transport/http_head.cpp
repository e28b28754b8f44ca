/*
 * Gathers an HTTP head from a socket and picks values out of it. Read and Ask both go through
 * Append, which adds to text_ until the blank line shows up, then hands the surplus back to the
 * socket. The free functions work on such a text without changing it.
 */
#include "transport/http_head.h"

#include <array>

#include "core/ascii.h"
#include "transport/socket.h"
#include "transport/socket_deadline.h"
#include "transport/stranger_bounds.h"
#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

}  // namespace

std::optional<std::string_view> getHeaderValue(std::string_view head, std::string_view name) {
  // Only lines with an end are tested, the first line included. The result points into the
  // caller's text, which must outlive it.
  for (size_t end = 0; (end = head.find(kEndOfLine)) != std::string_view::npos;) {
    const std::string_view line = head.substr(0, end);
    if (startsWithIgnoringCase(line, name)) return line.substr(name.size());
    head.remove_prefix(end + kEndOfLine.size());
  }
  return std::nullopt;
}

int getHttpStatus(std::string_view head) {
  std::string_view line = takeField(head, kEndOfLine);
  // "HTTP/1.1 101 Switching Protocols" gives 101.
  if (!takeField(line, " ").starts_with("HTTP/")) return 0;
  return readIntOrZero(takeField(line, " "));
}

HttpHeadReader::Status HttpHeadReader::Read(Socket& socket) { return Append(socket, {}); }

bool HttpHeadReader::Ask(Socket& socket, std::string_view request) {
  if (!socket.SendAll(request.data(), request.size(), kPeerPatience)) return false;
  const SocketDeadline deadline(kPeerPatience);
  Status status = Status::kIncomplete;
  while (status == Status::kIncomplete && !deadline.HasPassed())
    status = Append(socket, deadline.GetRemaining());
  return status == Status::kComplete;
}

HttpHeadReader::Status HttpHeadReader::Append(Socket& socket, std::chrono::milliseconds patience) {
  std::array<char, StrangerBounds::kHttpHeadBytes> buffer;
  // Asking only for the room left keeps text_ from ever outgrowing the buffer's size.
  const int count =
      socket.RecvWaiting(buffer.data(), StrangerBounds::kHttpHeadBytes - text_.size(), patience);
  if (count < 0) return Status::kFailed;
  text_.append(buffer.data(), count);

  // Searches the whole text, since the blank line may be split between two reads.
  const size_t blankLine = text_.find(kEndOfHead);
  if (blankLine == std::string::npos)
    return text_.size() < StrangerBounds::kHttpHeadBytes ? Status::kIncomplete : Status::kFailed;
  const size_t size = blankLine + kEndOfHead.size();
  // Must precede the resize, because the view points into text_.
  socket.Unread(std::string_view(text_).substr(size));
  text_.resize(size);
  return Status::kComplete;
}

}  // namespace QZ
