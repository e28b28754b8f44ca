#include "web_page.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <qz/core/binary.h>
#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "strangers.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/wait.h"
#include "transport/big_endian.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/message_buffer.h"
#include "web_socket_worker.h"

namespace QZ::Testing {
namespace {

constexpr std::array<std::uint8_t, kMaskKeySize> kMaskKey{0x37, 0xFA, 0x21, 0x3D};
constexpr std::uint8_t kCompressedBit = 0x40;
constexpr int kWindowBits = 15;
constexpr std::size_t kLongestAnswer = std::size_t{1} << 20;

/// Answers the questions of web_page.h.
class Echoer final : public LocalWebSocketNode {
 public:
  Echoer() : LocalWebSocketNode(kEchoPool) {}

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    const std::string_view request(text.data(), text.size());
    if (request.starts_with(kBadPrefix)) {
      const std::lock_guard lock(mutex_);
      heard_.append(request).append("|");
    }
    if (request.starts_with(kEchoQuestion)) return channel.AnswerText(std::string(request.substr(5)));
    if (request.starts_with(kWeighQuestion)) return channel.AnswerText(weightOf(request));
    if (request == kHeardQuestion) {
      const std::lock_guard lock(mutex_);
      return channel.AnswerText(heard_);
    }
    return kOk;
  }

  std::mutex mutex_;
  std::string heard_;
};

QZ_ROLE(EchoingWorker) { return serveOnWebSocket(new Echoer); }

/// The window that the answer to an upgrade lets the page compress with.
int windowBitsOf(std::string_view answer) {
  constexpr std::string_view kChosen = "client_max_window_bits=";
  const std::size_t at = answer.find(kChosen);
  int bits = kWindowBits;
  if (at != std::string_view::npos)
    std::from_chars(answer.data() + at + kChosen.size(), answer.data() + answer.size(), bits);
  return bits;
}

std::string upgradeRequest(const WebPage::Options& options) {
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (options.browser) request += "Origin: http://page.test\r\n";
  if (options.compression) request += "Sec-WebSocket-Extensions: " + std::string(options.offer) + "\r\n";
  return request + "\r\n";
}

}  // namespace

std::string weightOf(std::string_view request) {
  return std::to_string(request.size()) + " " + std::to_string(std::hash<std::string_view>()(request));
}

namespace {

Variables merged(Variables variables, const Variables& more) {
  variables.insert(more.begin(), more.end());
  return variables;
}

}  // namespace

EchoingWorker::EchoingWorker(const std::string& settings, const Variables& variables)
    : hypervisor_(std::make_unique<HypervisorProcess>(
          HypervisorOptions{.settings = settings, .webSocket = true, .variables = variables})),
      worker_(std::make_unique<ChildProcess>(role("EchoingWorker"),
                                             merged(hypervisor_->ClientVariables(), variables))),
      port_(webSocketPortOf(*worker_)) {}

EchoingWorker::~EchoingWorker() = default;

int EchoingWorker::Pid() const { return worker_->Pid(); }

WebPage::WebPage(int port, Options options)
    : options_(options), socket_(connectFrom(options.source, port, options.receiveBuffer)) {
  if (socket_ < 0) throw std::runtime_error("cannot connect from " + std::string(options.source));
  const timeval patience{.tv_sec = kPatience.count(), .tv_usec = 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);

  if (!Write(upgradeRequest(options))) throw std::runtime_error("cannot ask for the upgrade");
  std::string answer;
  for (char byte = 0; !answer.ends_with("\r\n\r\n"); answer += byte) {
    if (!ReadExactly(&byte, 1)) throw std::runtime_error("no upgrade: " + answer);
  }
  if (options.compression) {
    if (answer.find("permessage-deflate") == std::string::npos)
      throw std::runtime_error("compression refused: " + answer);
    deflater_ = Deflater::InitDeflate(windowBitsOf(answer), false);
    inflater_ = Inflater::InitInflate(kWindowBits);
  }
}

WebPage::~WebPage() { ::close(socket_); }

std::string WebPage::Frame(std::uint8_t firstByte, std::string_view payload, bool masked) {
  std::array<std::uint8_t, kMaxFrameHeaderSize> header{};
  const std::size_t size = writeWebSocketHeader(header.data(), payload.size(), false);
  header[0] = firstByte;
  if (masked) header[1] |= FrameBits::kMasked;
  std::string frame(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(size));
  if (!masked) return frame += payload;
  frame.append(kMaskKey.begin(), kMaskKey.end());
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ static_cast<char>(kMaskKey[i % kMaskKey.size()]));
  return frame;
}

std::string WebPage::MessagePayload(std::string_view text) { return std::string(1, '\0') += text; }

std::string WebPage::CompressedPayload(std::string_view text) {
  if (!deflater_) throw std::runtime_error("no compression agreed");
  Binary message = Binary::Copy(text.data(), text.size());
  if (!deflater_->CompressMessage(HeaderWord::Make(false), message)) throw std::runtime_error("deflate");
  return message.ToString();
}

/// A paced page sends a slice of its bytes every kSliceTime, as its uplink would let them go.
bool WebPage::Write(std::string_view bytes) {
  const std::size_t rate = options_.uplinkBytesPerSecond;
  if (rate == 0) return WriteAtOnce(bytes);
  constexpr std::chrono::milliseconds kSliceTime{50};
  const std::size_t slice = std::max<std::size_t>(1, rate * kSliceTime.count() / 1000);
  auto due = std::chrono::steady_clock::now();
  for (; !bytes.empty(); bytes.remove_prefix(std::min(slice, bytes.size()))) {
    std::this_thread::sleep_until(due);
    if (!WriteAtOnce(bytes.substr(0, slice))) return false;
    due += kSliceTime;
  }
  return true;
}

bool WebPage::IsClosed() const {
  pollfd look{.fd = socket_, .events = POLLRDHUP};
  return ::poll(&look, 1, 0) > 0 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool WebPage::WriteAtOnce(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string WebPage::Ask(std::string_view text, bool compressed) {
  if (!compressed) {
    return AskFramed(text, [&](std::string_view payload) {
      return Frame(FrameBits::kFinal | static_cast<std::uint8_t>(Opcode::kBinary), payload);
    });
  }
  const std::uint64_t word = HeaderWord::Make(false, lastRequest_ + 1, HeaderType::kRequest);
  Binary message = Binary::Copy(text.data(), text.size());
  if (!deflater_ || !deflater_->CompressMessage(word, message)) throw std::runtime_error("deflate");
  const std::string frame = Frame(
      FrameBits::kFinal | kCompressedBit | static_cast<std::uint8_t>(Opcode::kBinary), message.ToString());
  return AskFramed(text, [&](std::string_view) { return frame; });
}

std::string WebPage::NextCompressedRequest(std::string_view text) {
  const std::uint64_t word = HeaderWord::Make(false, lastRequest_ + 1, HeaderType::kRequest);
  Binary message = Binary::Copy(text.data(), text.size());
  if (!deflater_ || !deflater_->CompressMessage(word, message)) throw std::runtime_error("deflate");
  return Frame(FrameBits::kFinal | kCompressedBit | static_cast<std::uint8_t>(Opcode::kBinary),
               message.ToString());
}

std::string WebPage::PayloadOf(std::uint64_t word, std::string_view text) {
  std::array<std::uint8_t, HeaderWord::kMaxEncodedSize> bytes{};
  HeaderWord::Write(word, bytes.data());
  return std::string(bytes.begin(), bytes.begin() + HeaderWord::EncodedSize(word)) += text;
}

bool WebPage::Send(std::string_view text, HeaderType type) {
  return Write(Frame(FrameBits::kFinal | static_cast<std::uint8_t>(Opcode::kBinary),
                     PayloadOf(HeaderWord::Make(false, type), text)));
}

std::string WebPage::NextRequest(std::string_view text, std::uint32_t& number) {
  number = ++lastRequest_;
  const std::string payload = PayloadOf(HeaderWord::Make(false, number, HeaderType::kRequest), text);
  return Frame(FrameBits::kFinal | static_cast<std::uint8_t>(Opcode::kBinary), payload);
}

std::string WebPage::AnswerTo(std::uint32_t number) { return Answer(number, false); }

std::string WebPage::AskFramed(std::string_view text,
                               const std::function<std::string(std::string_view)>& frame) {
  const std::uint32_t number = ++lastRequest_;
  const std::uint64_t word = HeaderWord::Make(false, number, HeaderType::kRequest);
  std::array<std::uint8_t, HeaderWord::kMaxEncodedSize> bytes{};
  HeaderWord::Write(word, bytes.data());
  std::string payload(bytes.begin(), bytes.begin() + HeaderWord::EncodedSize(word));
  if (!Write(frame(payload += text))) throw std::runtime_error("the request cannot be sent");
  return AnswersTo(number, number).front();
}

std::vector<std::string> WebPage::AnswersTo(std::uint32_t first, std::uint32_t last) {
  std::vector<std::string> answers(last - first + 1);
  std::vector<bool> ended(answers.size());
  for (std::size_t open = answers.size(); open > 0;) {
    const std::optional<Incoming> incoming = ReadFrame();
    if (!incoming) throw std::runtime_error("closed before the answer");
    if ((incoming->firstByte & FrameBits::kOpcode) >= static_cast<std::uint8_t>(Opcode::kClose)) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(incoming->payload.data());
    const std::uint64_t header = HeaderWord::Parse(data, incoming->payload.size());
    const std::uint32_t number = HeaderWord::GetNumber(header);
    if (number < first || number > last || ended[number - first]) continue;
    if (HeaderWord::GetType(header) == HeaderType::kAnswer)
      answers[number - first] = incoming->payload.substr(HeaderWord::EncodedSize(header));
    if (HeaderWord::GetType(header) == HeaderType::kEndOfRequest) {
      ended[number - first] = true;
      --open;
    }
  }
  return answers;
}

/// With `othersFirst`, what comes for other requests before it is passed over.
std::string WebPage::Answer(std::uint32_t number, bool othersFirst) {
  std::string answer;
  for (;;) {
    const std::optional<Incoming> incoming = ReadFrame();
    if (!incoming) throw std::runtime_error("closed before the answer");
    if ((incoming->firstByte & FrameBits::kOpcode) >= static_cast<std::uint8_t>(Opcode::kClose)) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(incoming->payload.data());
    const std::uint64_t header = HeaderWord::Parse(data, incoming->payload.size());
    const HeaderType type = HeaderWord::GetType(header);
    if (HeaderWord::GetNumber(header) != number) {
      if (othersFirst || (type != HeaderType::kAnswer && type != HeaderType::kEndOfRequest)) continue;
      throw std::runtime_error(
          fmt::format("request {} answered before {}", HeaderWord::GetNumber(header), number));
    }
    if (type == HeaderType::kAnswer) answer = incoming->payload.substr(HeaderWord::EncodedSize(header));
    if (type == HeaderType::kEndOfRequest) return answer;
  }
}

bool WebPage::WaitForInput() {
  pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
}

std::optional<std::uint16_t> WebPage::WaitForClose() {
  while (const std::optional<Incoming> frame = ReadFrame()) {
    if ((frame->firstByte & FrameBits::kOpcode) != static_cast<std::uint8_t>(Opcode::kClose)) continue;
    if (frame->payload.size() < 2) return std::nullopt;
    const std::uint16_t status =
        readBigEndian16(reinterpret_cast<const std::uint8_t*>(frame->payload.data()));
    // Nothing may follow it.
    char more = 0;
    return ::recv(socket_, &more, 1, 0) <= 0 ? std::optional(status) : std::nullopt;
  }
  return std::nullopt;
}

bool WebPage::WaitUntilClosed() {
  std::array<char, 16384> sink{};
  for (;;) {
    const ssize_t count = ::recv(socket_, sink.data(), sink.size(), 0);
    if (count == 0) return true;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

/// Control frames come whole, and are given as they are; a compressed message comes inflated.
std::optional<WebPage::Incoming> WebPage::ReadFrame() {
  std::array<std::uint8_t, kMaxFrameHeaderSize> header{};
  if (!ReadExactly(reinterpret_cast<char*>(header.data()), 2)) return std::nullopt;
  std::uint64_t length = header[1] & FrameBits::kLength;
  if (length == FrameBits::kLengthIn16Bits) {
    if (!ReadExactly(reinterpret_cast<char*>(&header[2]), 2)) return std::nullopt;
    length = readBigEndian16(&header[2]);
  } else if (length == FrameBits::kLengthIn64Bits) {
    if (!ReadExactly(reinterpret_cast<char*>(&header[2]), 8)) return std::nullopt;
    length = readBigEndian64(&header[2]);
  }
  if (length > kLongestAnswer) throw std::runtime_error("an answer too long for the page");
  Incoming frame{header[0], std::string(length, '\0')};
  if (!ReadExactly(frame.payload.data(), length)) return std::nullopt;
  if ((frame.firstByte & kCompressedBit) == 0) return frame;
  ++compressedFrames_;

  MessageBuffer inflated(kLongestAnswer);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.payload.data());
  if (!inflater_ || !inflater_->Inflate({bytes, frame.payload.size()}, inflated) ||
      !inflater_->Finish(inflated))
    throw std::runtime_error("an answer that does not inflate");
  frame.payload = inflated.Take().ToString();
  return frame;
}

bool WebPage::ReadExactly(char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::recv(socket_, out, size, 0);
    if (count <= 0) return false;
    out += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace QZ::Testing
