// A worker of the pool "echo": it answers every message with that same message.
//
// The hypervisor launches it when a client asks for the pool (see echo.json), and stops it once it has been
// idle for a while. To run one by hand:
//
//     QZ_HYPERVISOR_PORT=4000 echo_worker [-p POOL] [-id IDENTIFIER]

#include <iostream>
#include <string>

#include <qz/qz.h>

class EchoWorker : public QZ::Node {
 public:
  EchoWorker(const std::string& pool, const QZ::NodeSettings& settings) : Node(pool, settings) {}

  using Node::OnText;
  QZ::ResultCode OnText(const QZ::StringView& text, QZ::Channel& channel) override {
    return channel.AnswerText(text);
  }

  QZ::ResultCode OnBinary(const QZ::Binary& bytes, QZ::Channel& channel) override {
    return channel.AnswerBinary(bytes);
  }
};

int main(int argc, char** argv) {
  // These are the options that <QZ_OPTIONS> stands for. A worker that was launched for an identifier has to
  // present that identifier.
  const QZ::ArgumentsView arguments(argc, argv);
  const std::string pool = arguments.Retrieves("-p", "--pool");
  const auto settings = QZ::NodeSettings().SetIdentifier(arguments.Retrieves("-id", "--identifier"));

  QZ::Context context;  // The hypervisor that QZ_HYPERVISOR_PORT names.
  context.RegisterErrors([](const QZ::StringView& prefix, const QZ::StringView& message) {
    std::cerr << prefix << message << '\n';
  });

  // The launcher owns the node. It runs until the hypervisor stops it or goes away.
  QZ::NodesLauncher launcher(context);
  if (!launcher.Launch(*new EchoWorker(pool.empty() ? "echo" : pool, settings))) return 1;
  launcher.WaitAll();
  return 0;
}
