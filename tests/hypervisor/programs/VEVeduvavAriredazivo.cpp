// Stands in for the elastic-scalability program. It answers "status?" itself, and otherwise is the puppet of
// the test's node in the pool "puppeteer": that gets its arguments and every message of the hypervisor, and
// what it sends back goes to the hypervisor as the program's own word.

#include <string>
#include <vector>

#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>

namespace {

class Puppet final : public QZ::Node {
 public:
  Puppet(const std::string& pool, std::vector<std::string> arguments)
      : Node(pool,
             QZ::NodeSettings().SetIdentifier(arguments.at(0).ends_with("_VM0") ? "" : arguments.at(0))),
        arguments_(std::move(arguments)) {}

 private:
  void OnHypervisorConnect() override {
    QZ::NodePool pool;
    Connect("puppeteer", pool);
    pool.Select(puppeteer_);
  }

  QZ::ResultCode OnNodeConnect(const QZ::ChannelId& peer, const QZ::ChannelInfos&) override {
    if (puppeteer_ == peer) return QZ::kOk;
    GetNodeId(peer, hypervisor_);
    const auto greeting = JSON::JOStream()
                              .Add("_", "started")
                              .Add("pool", GetPoolName())
                              .Add("arguments", arguments_)
                              .Add("hypervisorPort", std::stoi(QZ::getEnvAsString("QZ_HYPERVISOR_PORT")));
    return SendText(puppeteer_, greeting.ToMessage());
  }

  using Node::OnText;
  QZ::ResultCode OnText(const QZ::StringView& text, QZ::Channel& channel) override {
    if (puppeteer_ == channel.GetId()) return SendText(hypervisor_, text);
    if (JSON::JIStream message; message.Parse(text) && message.ReadStringView("_") == "status?") {
      channel.AnswerText(R"({"_":"elasticScalabilityAnswer","responsive":true})");
    }
    return SendText(puppeteer_, text);
  }

  const std::vector<std::string> arguments_;
  QZ::NodeId puppeteer_;
  QZ::NodeId hypervisor_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string index = QZ::getEnvAsString("QZ_NODE_INDEX");
  QZ::NodesLauncher launcher{QZ::Context()};
  if (!launcher.Launch(*new Puppet(index.substr(0, index.rfind(':')), {argv + 1, argv + argc}))) return 1;
  launcher.WaitAll();
  return 0;
}
