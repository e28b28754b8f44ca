#include "limited_worker.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/private_services.h>

#include "support/child_process.h"
#include "support/grid.h"
#include "support/wait.h"
#include "system/command_line.h"
#include "web_socket_worker.h"

namespace QZ::Testing {
namespace {

constexpr char kPool[] = "limited";

class LimitedNode final : public LocalWebSocketNode {
 public:
  LimitedNode() : LocalWebSocketNode(kPool) {}

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    std::string_view request(text.data(), text.size());
    if (request == LimitedWorker::kNameQuestion) return channel.AnswerText(std::to_string(::getpid()));
    if (!request.starts_with(LimitedWorker::kEmitQuestion)) return kOk;
    request.remove_prefix(LimitedWorker::kEmitQuestion.size());
    const bool reached = EmitText(Message(std::string(request)), Message("news")) == kOk;
    return channel.AnswerText(std::string(reached ? LimitedWorker::kReached : LimitedWorker::kNobody));
  }
};

QZ_ROLE(LimitedWorker) { return serveOnWebSocket(new LimitedNode); }

std::string limitedPool() {
  return JSON::JOStream()
      .Add("names", std::vector<std::string>{kPool})
      .Add("ignoreOverload", true)
      .Add("launcher", JSON::JOStream()
                           .Add("executable", joinCommandLine(role("LimitedWorker")))
                           .Add("hardMemoryLimitInMB", LimitedWorker::kLimitInMB))
      .ToString();
}

}  // namespace

LimitedWorker::LimitedWorker(const Variables& variables)
    : hypervisor_({.settings = provisioningOf({limitedPool()}), .webSocket = true, .variables = variables}),
      launcher_(Context(hypervisor_.WebSocketAddress(), false)),
      client_(NamedNode::Launch(launcher_, "client")),
      worker_(client_.Select(kPool)) {
  const std::string name = AskName();
  if (name.empty()) throw std::runtime_error("the worker does not answer");
  pid_ = std::stoi(name);
  // Its output is its hypervisor's.
  port_ = webSocketPortOf(hypervisor_.Process());
}

bool LimitedWorker::WasKilled() {
  return hypervisor_.Process().Output().find("was killed at its memory limit") != std::string::npos;
}

ServedClient::ServedClient()
    : hypervisor_({.settings = provisioningOf({namedWorkerPool("calc", "worker")}),
                   .webSocket = true,
                   .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}}),
      launcher_(Context(hypervisor_.Port())),
      client_(NamedNode::Launch(launcher_, "client")) {
  TimeToServe();
}

std::chrono::milliseconds ServedClient::TimeToServe() {
  std::string name;
  const auto took = timeOf([&] { name = client_.AskName(client_.Select("calc")); });
  EXPECT_THAT(name, testing::HasSubstr("worker")) << "the worker serves the client";
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

HonestPeers::HonestPeers()
    : worker_(Variables{{"GLIBC_TUNABLES", kReturningAllocator}}),
      page_(static_cast<std::uint32_t>(worker_.Hypervisor().WebSocketPort()), RawPeer::Link::kWebSocket) {}

void HonestPeers::Serve(const char* who, const std::function<void()>& other) {
  const auto pageTime =
      timeOf([&] { EXPECT_EQ(page_.Ask(R"({"_":"graph"})").ReadInt32("port"), Hypervisor().Port()); });
  const auto clientTime = timeOf([&] { EXPECT_EQ(worker_.AskName(), std::to_string(worker_.Pid())); });
  const auto otherTime = timeOf(other);
  for (const auto& [name, time] : {std::pair{"page", pageTime}, {"client", clientTime}, {who, otherTime}}) {
    EXPECT_LT(time, kHonestPatience) << "the " << name;
    slowest_ = std::max(slowest_, time);
  }
}

}  // namespace QZ::Testing
