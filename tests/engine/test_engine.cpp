/*
 * Runs an engine on a thread of its own for the tests and records what it is told, so that a test
 * can act from its own thread and wait for lines to appear. Messages and connection events go to
 * journals, and an outgoing request gets results that write down their answers and their own
 * deletion. A raw socket peer sits beside this to send and read bytes without the engine's client
 * code. Failed waits are reported as test failures and the helpers then carry on, so a caller may
 * get less than it asked for.
 */
#include "test_engine.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/shm_connector.h"
#include "engine/socket_listener.h"
#include "transport/frame_header.h"

namespace QZ::Testing {

Texts waitForLines(const Journal& journal, std::size_t count) {
  EXPECT_TRUE(waitUntil([&] { return journal.Count("") >= count; }));
  return journal.Lines();
}

// The recorder and the compute thread are set up before the I/O thread starts to run the engine.
// Without `computeThread` the engine gets a null handler in place of this object.
TestEngine::TestEngine(Options options)
    : options_(std::move(options)), engine_(Engine::Create(options_.engine)) {
  engine_->SetRecorder(options_.recorder);
  engine_->StartComputeThread(options_.computeThread ? this : nullptr, "test");
  io_ = std::thread([this] { engine_->Run(*this, options_.writeHook); });
}

// The I/O thread must be joined before the members go, as destroying a joinable std::thread ends
// the process.
TestEngine::~TestEngine() {
  StopAndJoin();
  engine_->Stop();
}

void TestEngine::StopAndJoin() {
  if (!engine_->IsStopped()) engine_->PostCloseOrStop();
  Join();
}

// May be called again after a join, which is how the destructor follows a test that has already
// stopped the engine.
void TestEngine::Join() {
  if (io_.joinable()) io_.join();
}

int TestEngine::ListenOnSocket(bool secure) const {
  const auto listener = SocketListener::Create(0, secure, true);
  engine_->AddConnector(listener);
  return listener->GetPort();
}

int TestEngine::ListenOnWebSocket() const {
  const auto listener = WebSocketListener::Create(0, false, true);
  engine_->AddConnector(listener);
  return listener->GetPort();
}

std::uint32_t TestEngine::ListenOnShm() const {
  const auto connector = ShmConnector::Create(0);
  engine_->AddConnector(connector);
  return connector->GetSeed();
}

// `index` counts from 0, so index 1 waits for two clients. If the wait fails, `at` throws instead
// of reading past the end.
Client TestEngine::WaitForClient(std::size_t index) const {
  EXPECT_TRUE(waitUntil([&] { return engine_->GetClients().GetAll().size() > index; }));
  return engine_->GetClients().GetAll().at(index);
}

ResultCode TestEngine::HandleBinaryMessage(HeaderType type, const Client& sender, const Binary& payload,
                                           Channel& channel) {
  // The hook runs before the message is journaled, so a test that sees the line knows that the
  // hook has returned.
  if (options_.onMessage) options_.onMessage({type, sender, payload.ToString(), true, channel});
  messages.Add(payload.ToString());
  return kOk;
}

ResultCode TestEngine::HandleTextMessage(HeaderType type, const Client& sender, const StringView& text,
                                         Channel& channel) {
  // From a node, the same text is an ordinary message unless it comes as a local notification.
  // Obeyed commands reach neither the hook nor the journal.
  const bool control = !sender.IsNode() || type == HeaderType::kLocalNotification;
  if (control && text == R"({"_":"stop"})") {
    engine_->PostCloseOrStop();
  } else if (control && text == R"({"_":"close"})") {
    engine_->Stop();
  } else {
    if (options_.onMessage) options_.onMessage({type, sender, text.ToString(), false, channel});
    messages.Add(text.ToString());
  }
  return kOk;
}

// Both use the client set, as a node's do: under the set's lock they would hang.

void TestEngine::OnConnectionRemoved(const Client& client) {
  engine_->FindClient(client.GetId());
  events.Add("removed");
}

void TestEngine::OnHypervisorStopping(std::uint32_t delayedTimeout) {
  engine_->GetClients().HasOtherPeers(Client(), kUnassignedClientId);
  events.Add("stopping " + std::to_string(delayedTimeout));
}

JournalResults::JournalResults(Engine& engine, std::shared_ptr<Outcome> outcome, OnAnswer onAnswer)
    : Results(engine), outcome_(std::move(outcome)), onAnswer_(std::move(onAnswer)) {}

// The line is added before the signal, so whoever waits for `deleted` finds it in the journal.
JournalResults::~JournalResults() {
  outcome_->journal.Add("deleted");
  outcome_->deleted.Signal(0);
}

ResultCode JournalResults::OnText(const StringView& answer, Channel& channel) {
  outcome_->journal.Add(answer.ToString());
  if (onAnswer_) onAnswer_(answer.ToString(), channel);
  return kOk;
}

ResultCode JournalResults::Join() {
  outcome_->journal.Add("Join");
  return kOk;
}

// The outcome is shared with the results, so the caller can still read it once they are deleted. A
// send that fails leaves the line "refused" and does not fail the test.
std::shared_ptr<JournalResults::Outcome> request(TestEngine& from, const Client& to, const std::string& text,
                                                 const SendOptions& options,
                                                 JournalResults::OnAnswer onAnswer) {
  auto outcome = std::make_shared<JournalResults::Outcome>();
  const ResultsRef results(new JournalResults(*from, outcome, std::move(onAnswer)));
  if (failed(AnswerHolder::Of(*results.Get())
                 .SendRequest(makeRequestTarget(*from, to), Message(text), options))) {
    outcome->journal.Add("refused");
  }
  return outcome;
}

BytePeer::BytePeer(int port) : socket_(connectSocket("127.0.0.1", static_cast<unsigned>(port), false)) {
  if (!socket_) throw std::runtime_error("cannot connect");
}

void BytePeer::Write(const std::string& bytes) { EXPECT_TRUE(socket_->SendAll(bytes.data(), bytes.size())); }

void BytePeer::WriteMessage(HeaderType type, const std::string& payload) {
  std::uint8_t head[kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize];
  const std::uint64_t word = HeaderWord::Make(false, type);
  const std::size_t wordSize = HeaderWord::EncodedSize(word);
  // The frame's length covers the header word too: with an empty payload it is `wordSize`, not 0.
  const std::size_t size = writeWebSocketHeader(head, wordSize + payload.size(), false);
  HeaderWord::Write(word, head + size);
  Write(std::string(head, head + size + wordSize) + payload);
}

std::string BytePeer::Read(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const int read = socket_->RecvWaiting(bytes.data() + filled, count - filled, kPatience);
    EXPECT_NE(read, 0) << "the peer stays silent";
    // A negative result ends the reading without a failure here, and the caller sees it as a
    // string shorter than `count`.
    if (read <= 0) break;
    filled += static_cast<std::size_t>(read);
  }
  bytes.resize(filled);
  return bytes;
}

// The bytes depend on the size alone, so both ends can build the same pattern and compare. The
// state wraps at 32 bits and its top byte is taken: for size 1 it becomes 1015568748, which gives
// byte 60.
std::string patternOf(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(size);
  for (char& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace QZ::Testing
