/*
 * Provides a `Link` over a pair of ZeroMQ sockets, with the server on a thread of this process for
 * "inproc" and in a child process otherwise. The first byte of a message steers the server: marked
 * messages are answered, others only counted. A stream therefore costs no answers until the final
 * question for the count, and a reserved message ends the server.
 */
#include <zmq.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "links.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace QZ::Bench {
namespace {

// A one-way message is told from a call by its first byte, which the caller's bytes must not begin with.
constexpr char kCallMark = '?';
// Both reserved texts begin with `kCallMark`. As `Call` overwrites the first character, a text
// such as "xcount" would turn into this question, so callers must avoid such texts.
constexpr std::string_view kCountQuestion = "?count";
constexpr std::string_view kQuit = "?quit";

using ZmqContext = std::unique_ptr<void, decltype(&zmq_ctx_term)>;

// Sending and receiving return a number of bytes, so only a negative result is a failure.
void check(int result) {
  if (result < 0) throw std::runtime_error(std::string("ZeroMQ: ") + zmq_strerror(zmq_errno()));
}

class Pair {
 public:
  explicit Pair(const ZmqContext& context) : socket_(zmq_socket(context.get(), ZMQ_PAIR)) {
    zmq_msg_init(&message_);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    zmq_msg_close(&message_);
    zmq_close(socket_);
  }

  /// The endpoint with its wildcards filled in.
  std::string Bind(const std::string& endpoint) {
    check(zmq_bind(socket_, endpoint.c_str()));
    char bound[256];
    std::size_t size = sizeof bound;
    check(zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound, &size));
    return bound;
  }
  void Connect(const std::string& endpoint) { check(zmq_connect(socket_, endpoint.c_str())); }

  void Send(std::string_view bytes) { check(zmq_send(socket_, bytes.data(), bytes.size(), 0)); }
  /// Valid until the next call.
  std::string_view Receive() {
    // Receiving releases the message's previous content, which ends the life of the view returned
    // before.
    check(zmq_msg_recv(&message_, socket_, 0));
    return {static_cast<const char*>(zmq_msg_data(&message_)), zmq_msg_size(&message_)};
  }

 private:
  void* const socket_;
  zmq_msg_t message_;
};

void serve(Pair& pair) {
  std::uint64_t count = 0;
  for (std::string_view bytes = pair.Receive(); bytes != kQuit; bytes = pair.Receive()) {
    // `front()` needs at least one byte, so neither calls nor streamed messages may be empty.
    if (bytes.front() != kCallMark) {
      ++count;
    } else if (bytes == kCountQuestion) {
      pair.Send(std::to_string(std::exchange(count, 0)));
    } else {
      // `bytes` still points into the pair's message, which sending leaves alone.
      pair.Send(bytes);
    }
  }
}

QZ_ROLE(ZeroMqServer) {
  const ZmqContext context(zmq_ctx_new(), &zmq_ctx_term);
  Pair pair(context);
  std::puts(pair.Bind(arguments[0]).c_str());
  serve(pair);
  return 0;
}

class ZeroMqLink final : public Link {
 public:
  explicit ZeroMqLink(const std::string& transport) {
    if (transport == "inproc") {
      // Inproc endpoints exist only within one context, so both pairs share `context_`. Once the
      // thread starts, the server's pair belongs to it alone, since ZeroMQ sockets must not be
      // used by two threads at once.
      pair_.Connect(serverPair_.emplace(context_).Bind("inproc://server"));
      server_ = std::thread([this] { serve(*serverPair_); });
    } else {
      const std::string endpoint =
          transport == "ipc" ? "ipc://" + folder_.Path("server") : "tcp://127.0.0.1:*";
      pair_.Connect(child_.emplace(Testing::role("ZeroMqServer", {endpoint})).ReadLine().value());
    }
    Call("connected");
  }

  ~ZeroMqLink() override {
    // Ends the loop in `serve`; without it, the join or the wait below would block forever.
    pair_.Send(kQuit);
    if (server_.joinable()) server_.join();
    if (child_) child_->Wait();
  }

  void Call(const std::string& text) override {
    question_ = text;
    question_.front() = kCallMark;
    // The server echoes the marked text, so the answer is compared with `question_` and not with
    // `text`.
    Ask(question_, question_);
  }

  void Stream(const std::string& bytes, std::uint64_t count) override {
    for (std::uint64_t i = 0; i < count; ++i) pair_.Send(bytes);
    // A pair delivers in order, so the answer shows that the whole stream was received before it.
    Ask(kCountQuestion, std::to_string(count));
  }

  std::optional<int> GetServerPid() const override {
    return child_ ? std::optional(child_->Pid()) : std::nullopt;
  }

 private:
  void Ask(std::string_view question, std::string_view expected) {
    pair_.Send(question);
    if (pair_.Receive() != expected) throw std::runtime_error("the ZeroMQ server gave a wrong answer");
  }

  const Testing::TempDir folder_;
  std::optional<Testing::ChildProcess> child_;
  // Declared before the pairs and so destroyed after them: `zmq_ctx_term` blocks until every
  // socket of the context is closed.
  const ZmqContext context_{zmq_ctx_new(), &zmq_ctx_term};
  Pair pair_{context_};
  std::optional<Pair> serverPair_;
  std::thread server_;
  std::string question_;
};

}  // namespace

std::unique_ptr<Link> makeZeroMqLink(const std::string& transport) {
  return std::make_unique<ZeroMqLink>(transport);
}

}  // namespace QZ::Bench
