// Stands in for the simulation server: every machine is 37.5 % busy and uses 1000 MB of its memory.

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>

namespace {

class SimulationServer final : public QZ::Node {
 public:
  SimulationServer() : Node("jv_simulserverpool") {}

 private:
  using Node::OnText;
  QZ::ResultCode OnText(const QZ::StringView& text, QZ::Channel& channel) override {
    JSON::JIStream question;
    if (!question.Parse(text) || question.ReadStringView("_") != "getSimulLoad?") return QZ::kNothingDone;
    return channel.AnswerText(JSON::JOStream()
                                  .Add("_", "getSimulLoad!")
                                  .Add("cpuLoad", 0.375)
                                  .Add("totalMemoryInMB", question.ReadInt32("totalMemoryInMB"))
                                  .Add("usedMemoryInMB", 1000)
                                  .ToMessage());
  }
};

}  // namespace

int main() {
  QZ::NodesLauncher launcher{QZ::Context()};
  if (!launcher.Launch(*new SimulationServer)) return 1;
  launcher.WaitAll();
  return 0;
}
