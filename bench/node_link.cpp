/*
 * Provides a `Link` between two nodes: a caller in this process, and an echo server that runs
 * either beside it or in a child process. The server's URL joins them: `launchServer` yields it,
 * directly or as a line printed by the child, and the link connects the caller to it. The server
 * sends texts back and only counts binary messages, so a stream ends with a question for that
 * count.
 */
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "links.h"
#include "support/child_process.h"

namespace QZ::Bench {
namespace {

// Reserved: a `Call` with this very text would get the count instead of its echo, and so throw.
constexpr std::string_view kCountQuestion = "count?";

class Server final : public Node {
 public:
  explicit Server(ConnectionType type)
      : Node("server", NodeSettings().SetConnectionType(type).SetOnlyLocal()) {}

  ResultCode OnBinary(const Binary&, Channel&) override {
    ++count_;
    return kOk;
  }

  ResultCode OnText(const StringView& text, Channel& channel) override {
    // Reading the count also resets it, so each stream starts from zero: after 3 binary messages
    // the answer is "3", and a second question would give "0".
    return text == kCountQuestion ? channel.AnswerText(std::to_string(std::exchange(count_, 0)))
                                  : channel.AnswerText(text);
  }

 private:
  std::uint64_t count_ = 0;
};

class Caller final : public Node {
 public:
  Caller() : Node("caller") {}

  /// Throws unless the answer is `expected`.
  void Ask(const NodeId& server, std::string_view question, const std::string& expected) {
    // Without this, the answer to an earlier question could pass for the answer to this one.
    answer_.clear();
    if (SendTextAndWait(server, question) != kOk || answer_ != expected) {
      throw std::runtime_error("the server answered '" + answer_ + "' instead of '" + expected + "'");
    }
  }

  ResultCode OnText(const StringView& text, Channel&) override {
    answer_.assign(text.data(), text.size());
    return kOk;
  }

 private:
  std::string answer_;
};

template <class SomeNode>
SomeNode& launch(NodesLauncher& launcher, SomeNode* node) {
  if (!launcher.Launch(*node)) throw std::runtime_error("a node did not start");
  return *node;
}

std::string launchServer(NodesLauncher& launcher, ConnectionType type) {
  return PrivateServices::GetUrl(launch(launcher, new Server(type)), type);
}

QZ_ROLE(NodeServer) {
  const auto context = PrivateServices::CreateNoHypervisorContext();
  NodesLauncher launcher(*context);
  std::puts(launchServer(launcher, static_cast<ConnectionType>(std::stoi(arguments[0]))).c_str());
  // Keeps the launcher, and with it the node, alive until the parent closes this process's input.
  std::getchar();
  return 0;
}

class NodeLink final : public Link {
 public:
  explicit NodeLink(ConnectionType type) {
    const std::string url =
        type == ConnectionType::kInProcess
            ? launchServer(launcher_, type)
            : child_.emplace(Testing::role("NodeServer", {std::to_string(static_cast<int>(type))}))
                  .ReadLine()
                  .value();
    PrivateServices::ConnectNode(caller_, url, server_);
    // A whole round trip, so that a link that does not work throws here and the set-up stays out
    // of later timings.
    Call("connected");
  }

  ~NodeLink() override {
    if (!child_) return;
    // The child waits for the end of its input, so `Wait` has to come second.
    child_->CloseInput();
    child_->Wait();
  }

  void Call(const std::string& text) override { caller_.Ask(server_, text, text); }

  void Stream(const std::string& bytes, std::uint64_t count) override {
    for (std::uint64_t i = 0; i < count; ++i) caller_.SendBinary(server_, Binary::Copy(bytes));
    caller_.Ask(server_, kCountQuestion, std::to_string(count));
  }

  std::optional<int> GetServerPid() const override {
    return child_ ? std::optional(child_->Pid()) : std::nullopt;
  }

 private:
  std::optional<Testing::ChildProcess> child_;
  const std::unique_ptr<Context> context_ = PrivateServices::CreateNoHypervisorContext();
  // Members are initialized in the order of declaration: the launcher needs the context, and
  // `caller_` needs the launcher.
  NodesLauncher launcher_{*context_};
  Caller& caller_ = launch(launcher_, new Caller);
  NodeId server_;
};

}  // namespace

std::unique_ptr<Link> makeNodeLink(ConnectionType type) { return std::make_unique<NodeLink>(type); }

}  // namespace QZ::Bench
