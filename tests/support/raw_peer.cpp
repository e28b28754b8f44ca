#include "support/raw_peer.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <qz/core/node_uid.h>

#include "support/wait.h"
#include "transport/handshake.h"
#include "transport/socket.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

/// Above the largest pid that Linux hands out, so that it is never a real process.
constexpr int32_t kImaginaryPid = 5'000'000;
/// Inflates whatever window the other side compresses with.
constexpr int kLargestWindowBits = 15;

JSON::JIStream parse(std::string_view text) {
  JSON::JIStream json;
  json.Parse(text);
  return json;
}

JSON::JOStream merged(JSON::JOStream message, const JSON::JOStream& more) {
  JSON::JIStream(more).Fill(message);
  return message;
}

}  // namespace

std::unique_ptr<RawPeer> linkStandIn(uint32_t port) {
  auto standIn = std::make_unique<RawPeer>(port);
  standIn->Send(R"({"_":"doLink","origin":{"hostname":"127.0.0.1","port":1}})");
  standIn->Receive("newHypervisor");
  standIn->Send(R"({"_":"newHypervisorAdded","hostname":"127.0.0.1","port":1})");
  standIn->Receive("addDistantNodesToNewHyp");
  return standIn;
}

JSON::JOStream members(std::string_view json) {
  JSON::JIStream parsed;
  if (!parsed.Parse(json)) throw std::invalid_argument("not a JSON object: " + std::string(json));
  return JSON::JOStream(parsed);
}

RawPeer::RawPeer(uint32_t port, Link link, const std::string& extraHeaders) {
  WebSocketOptions options;
  options.extraHeaders = extraHeaders;
  socket_ = link == Link::kSocket ? connectAndPing("127.0.0.1", port, false)
                                  : connectWebSocket("ws://127.0.0.1:" + std::to_string(port), options);
  if (!socket_) throw std::runtime_error("cannot connect to port " + std::to_string(port));
  decoder_.SetInflation({.windowBits = kLargestWindowBits});
}

RawPeer::~RawPeer() = default;

void RawPeer::Send(std::string_view text, HeaderType type) { SendFrame(HeaderWord::Make(false, type), text); }

void RawPeer::SendCompressed(std::string_view text, HeaderType type) {
  // Each message stands on its own, which suits an inflater that keeps the window or one that does not.
  if (!deflater_) deflater_ = Deflater::InitDeflate(kLargestWindowBits, /*noContextTakeover=*/true);
  const uint64_t header = HeaderWord::Make(false, type);
  Binary compressed = Binary::Copy(text);
  if (!deflater_->CompressMessage(header, compressed)) throw std::runtime_error("cannot compress");
  SendFrame(header, compressed.View(), /*compressed=*/true);
}

void RawPeer::SendRaw(std::string_view bytes) { socket_->SendAll(bytes.data(), bytes.size(), kPatience); }

/// A compressed `payload` holds the header word already.
void RawPeer::SendFrame(uint64_t header, std::string_view payload, bool compressed) {
  std::array<uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> head{};
  const size_t wordSize = compressed ? 0 : HeaderWord::EncodedSize(header);
  const size_t frameHeaderSize = writeWebSocketHeader(head.data(), wordSize + payload.size(), compressed);
  HeaderWord::Write(header, &head[frameHeaderSize]);
  std::string frame(head.begin(), head.begin() + frameHeaderSize + wordSize);
  frame += payload;
  // A connection that the hypervisor has closed shows when the test next waits.
  socket_->SendAll(frame.data(), frame.size(), kPatience);
}

void RawPeer::Close() {
  socket_->Close();
  ended_ = true;
}

bool RawPeer::ReadMore() {
  if (ended_) return false;
  std::array<uint8_t, 16384> buffer;
  const int count = socket_->RecvWaiting(buffer.data(), buffer.size(), kPatience);
  if (count == 0) throw std::runtime_error("the hypervisor says nothing");
  ended_ = count < 0 || decoder_.Feed(std::span(buffer).first(count), *this) != FrameError::kNone;
  return true;
}

void RawPeer::OnMessageInPlace(std::span<const uint8_t> message) {
  const uint64_t header = HeaderWord::Parse(message.data(), message.size());
  const auto payload = message.subspan(HeaderWord::EncodedSize(header));
  inbox_.push_back({header, std::string(payload.begin(), payload.end())});
  if (!HeaderWord::HasTrace(header)) return;

  // A flag, then for 1 a length and the context.
  std::string& text = inbox_.back().payload;
  uint32_t length = 0;
  if (text[0] != 0) text.copy(reinterpret_cast<char*>(&length), sizeof length, 1);
  text.erase(0, text[0] != 0 ? 1 + sizeof length + length : 1);
}

void RawPeer::OnMessage(Binary message) {
  const std::string_view bytes = message.View();
  OnMessageInPlace({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void RawPeer::OnPing(std::span<const uint8_t> payload) {
  const std::string pong = makePongFrame(payload);
  socket_->SendAll(pong.data(), pong.size(), kPatience);
}

size_t RawPeer::ReadFor(std::chrono::milliseconds limit) {
  if (ended_) return 0;
  std::array<uint8_t, 16384> buffer;
  const int count = socket_->RecvWaiting(buffer.data(), buffer.size(), limit);
  ended_ =
      count < 0 || (count > 0 && decoder_.Feed(std::span(buffer).first(count), *this) != FrameError::kNone);
  return count > 0 ? static_cast<size_t>(count) : 0;
}

std::vector<std::string> RawPeer::Request(std::string_view text) { return AnswersTo(SendRequest(text)); }

std::vector<std::string> RawPeer::AnswersTo(uint32_t number) {
  const auto belongs = [&](const Incoming& message) {
    return HeaderWord::GetNumber(message.header) == number;
  };
  std::vector<std::string> answers;
  do {
    for (auto next = inbox_.begin(); (next = std::find_if(next, inbox_.end(), belongs)) != inbox_.end();) {
      Incoming message = std::move(*next);
      next = inbox_.erase(next);
      if (HeaderWord::GetType(message.header) == HeaderType::kEndOfRequest) return answers;
      answers.push_back(std::move(message.payload));
    }
  } while (ReadMore());
  return answers;
}

JSON::JIStream RawPeer::Ask(std::string_view text) {
  const std::vector<std::string> answers = Request(text);
  return answers.empty() ? JSON::JIStream() : parse(answers.back());
}

uint32_t RawPeer::SendRequest(std::string_view text) {
  SendFrame(HeaderWord::Make(false, ++lastRequest_, HeaderType::kRequest), text);
  return lastRequest_;
}

uint32_t RawPeer::ReceiveAnswer(std::string_view name) {
  auto found = Find(name);
  for (; found == inbox_.end(); found = Find(name)) {
    if (!ReadMore()) throw std::runtime_error("the connection ended before " + std::string(name));
  }
  const uint32_t number = HeaderWord::GetNumber(found->header);
  inbox_.erase(found);
  return number;
}

void RawPeer::Sync() {
  if (Request(R"({"_":"revision"})").empty()) throw std::runtime_error("the hypervisor does not answer");
}

void RawPeer::SendDeclaration(std::string_view pool, const JSON::JOStream& members) {
  const std::string uid = NodeUid().GetStringView();
  JSON::JOStream declaration;
  declaration.Add("_", "createNode")
      .Add("pool", pool)
      .Add("uuid", uid)
      .Add("uniqueName", uid + "/1")
      .Add("pid", kImaginaryPid);
  // A user of its own, so that its connections go over sockets.
  Send(merged(declaration.Add("user", uid), members));
}

int32_t RawPeer::Declare(std::string_view pool, const JSON::JOStream& members) {
  SendDeclaration(pool, members);
  return id_ = Receive("setId").ReadInt32("id");
}

int32_t RawPeer::SendSelection(std::string_view pool, const JSON::JOStream& members) {
  JSON::JOStream request;
  Send(merged(request.Add("_", "id?").Add("pool", pool).Add("uniqueId", ++lastSelection_).Add("timeout", -1),
              members));
  return lastSelection_;
}

std::optional<int32_t> RawPeer::Select(std::string_view pool, const JSON::JOStream& members) {
  const int32_t selection = SendSelection(pool, members);
  JSON::JIStream answer;
  do answer = Receive("id!");
  while (answer.ReadInt32("uniqueId") != selection);
  return answer.Exist("status") ? std::nullopt : std::optional(answer.ReadInt32("id"));
}

std::deque<RawPeer::Incoming>::iterator RawPeer::Find(std::string_view name) {
  return std::ranges::find_if(
      inbox_, [&](const Incoming& message) { return parse(message.payload).ReadStringView("_") == name; });
}

JSON::JIStream RawPeer::Receive(std::string_view name) {
  auto found = Find(name);
  for (; found == inbox_.end(); found = Find(name)) {
    if (!ReadMore()) throw std::runtime_error("the connection ended before " + std::string(name));
  }
  JSON::JIStream message = parse(found->payload);
  inbox_.erase(found);
  return message;
}

std::string RawPeer::ReceiveBinary(uint64_t* header) {
  const auto isBinary = [](const Incoming& message) { return HeaderWord::IsBinary(message.header); };
  auto found = std::ranges::find_if(inbox_, isBinary);
  for (; found == inbox_.end(); found = std::ranges::find_if(inbox_, isBinary)) {
    if (!ReadMore()) throw std::runtime_error("the connection ended before a binary message");
  }
  if (header != nullptr) *header = found->header;
  std::string payload = std::move(found->payload);
  inbox_.erase(found);
  return payload;
}

bool RawPeer::HasReceived(std::string_view name) {
  Sync();
  return Find(name) != inbox_.end();
}

void RawPeer::Discard() {
  Sync();
  inbox_.clear();
}

bool RawPeer::WaitUntilClosed() {
  try {
    while (ReadMore()) {
    }
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

}  // namespace QZ::Testing
