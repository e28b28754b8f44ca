#include "claimant.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "support/wait.h"
#include "transport/frame_header.h"
#include "transport/handshake.h"
#include "transport/socket.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

/// Short, so that a condition is checked again soon; a frame that is under way still arrives whole.
constexpr std::chrono::milliseconds kPollPatience{10};

bool endsRequest(const Claimant::Incoming& message, std::uint32_t number) {
  return HeaderWord::GetType(message.header) == HeaderType::kEndOfRequest &&
         HeaderWord::GetNumber(message.header) == number;
}

}  // namespace

Claimant::Claimant(int port) : socket_(connectWebSocket("ws://127.0.0.1:" + std::to_string(port))) {
  if (!socket_) throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

Claimant::~Claimant() = default;

void Claimant::Send(std::string_view text, HeaderType type) {
  SendFrame(HeaderWord::Make(false, type), text);
}

void Claimant::Claim(const JSON::JOStream& members) {
  Send(JSON::JOStream(members).Add("_", "setPool").ToString(), HeaderType::kControl);
}

void Claimant::SendFrame(std::uint64_t header, std::string_view payload) {
  std::array<std::uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> head{};
  const std::size_t wordSize = HeaderWord::EncodedSize(header);
  const std::size_t frameHeaderSize = writeWebSocketHeader(head.data(), wordSize + payload.size(), false);
  HeaderWord::Write(header, &head[frameHeaderSize]);
  std::string frame(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(frameHeaderSize + wordSize));
  frame += payload;
  // A connection that the node has closed shows when the test next reads.
  socket_->SendAll(frame.data(), frame.size(), kPatience);
}

std::string Claimant::Ask(std::string_view text) {
  const std::uint32_t number = ++lastRequest_;
  SendFrame(HeaderWord::Make(false, number, HeaderType::kRequest), text);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const auto ended = [&] {
    return std::ranges::any_of(answers_, [&](const Incoming& answer) { return endsRequest(answer, number); });
  };
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the node does not answer");
    if (!ReadMore(kPollPatience)) return {};
  }
  std::string last;
  for (const Incoming& answer : answers_) {
    if (HeaderWord::GetNumber(answer.header) == number &&
        HeaderWord::GetType(answer.header) == HeaderType::kAnswer)
      last = answer.payload;
  }
  std::erase_if(answers_,
                [&](const Incoming& answer) { return HeaderWord::GetNumber(answer.header) == number; });
  return last;
}

std::uint32_t Claimant::SendRequest(std::string_view text) {
  SendFrame(HeaderWord::Make(false, ++lastRequest_, HeaderType::kRequest), text);
  return lastRequest_;
}

std::vector<std::string> Claimant::AnswersUntil(std::uint32_t number) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The node handles one peer's requests in order, so the last to end is the last of them.
  while (
      !std::ranges::any_of(answers_, [&](const Incoming& answer) { return endsRequest(answer, number); })) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the node does not answer");
    if (!ReadMore(kPollPatience)) break;
  }
  std::vector<std::string> answers;
  for (const Incoming& answer : answers_) {
    if (HeaderWord::GetNumber(answer.header) <= number &&
        HeaderWord::GetType(answer.header) == HeaderType::kAnswer)
      answers.push_back(answer.payload);
  }
  std::erase_if(answers_,
                [&](const Incoming& answer) { return HeaderWord::GetNumber(answer.header) <= number; });
  return answers;
}

void Claimant::AnswerUntil(const std::function<bool()>& done, std::string_view answer) {
  std::size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("waited in vain");
    ReadMore(kPollPatience);
    for (; answered < unasked_.size(); ++answered) {
      const std::uint64_t header = unasked_[answered].header;
      if (HeaderWord::GetType(header) != HeaderType::kRequest) continue;
      const std::uint32_t number = HeaderWord::GetNumber(header);
      SendFrame(HeaderWord::Make(false, number, HeaderType::kAnswer), answer);
      SendFrame(HeaderWord::Make(false, number, HeaderType::kEndOfRequest), {});
    }
  }
}

void Claimant::Leave() {
  socket_->Close();
  ended_ = true;
}

bool Claimant::WaitUntilClosed() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ReadMore(kPollPatience)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

bool Claimant::ReadMore(std::chrono::milliseconds patience) {
  if (ended_) return false;
  std::array<std::uint8_t, 16384> buffer;
  const int count = socket_->RecvWaiting(buffer.data(), buffer.size(), patience);
  if (count == 0) return true;
  ended_ = count < 0 || decoder_.Feed(std::span(buffer).first(static_cast<std::size_t>(count)), *this) !=
                            FrameError::kNone;
  return !ended_;
}

void Claimant::OnMessageInPlace(std::span<const std::uint8_t> message) {
  const std::uint64_t header = HeaderWord::Parse(message.data(), message.size());
  const auto payload = message.subspan(HeaderWord::EncodedSize(header));
  Incoming incoming{header, std::string(payload.begin(), payload.end())};
  if (HeaderWord::HasTrace(header) && !incoming.payload.empty()) {
    // A flag, then for 1 a length and the context.
    std::uint32_t length = 0;
    if (incoming.payload[0] != 0) incoming.payload.copy(reinterpret_cast<char*>(&length), sizeof length, 1);
    incoming.payload.erase(0, incoming.payload[0] != 0 ? 1 + sizeof length + length : 1);
  }
  const HeaderType type = HeaderWord::GetType(header);
  const bool isOurs = (type == HeaderType::kAnswer || type == HeaderType::kEndOfRequest) &&
                      HeaderWord::GetNumber(header) <= lastRequest_;
  (isOurs ? answers_ : unasked_).push_back(std::move(incoming));
}

void Claimant::OnMessage(Binary message) {
  const std::string_view bytes = message.View();
  OnMessageInPlace({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

void Claimant::OnPing(std::span<const std::uint8_t> payload) {
  const std::string pong = makePongFrame(payload);
  socket_->SendAll(pong.data(), pong.size(), kPatience);
}

}  // namespace QZ::Testing
