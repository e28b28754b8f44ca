// Asks the hypervisor for a worker of the pool "echo", sends it a text and prints the answer.
//
//     QZ_HYPERVISOR_PORT=4000 echo_client [TEXT]

#include <atomic>
#include <iostream>

#include <qz/qz.h>

class EchoClient : public QZ::Node {
 public:
  EchoClient() : Node("echo_client") {}

  // Answers arrive here, on the node's own thread, before the waiting send returns.
  using Node::OnText;
  QZ::ResultCode OnText(const QZ::StringView& text, QZ::Channel&) override {
    std::cout << text << '\n';
    answered = true;
    return QZ::kOk;
  }

  std::atomic<bool> answered = false;
};

static int fail(const char* reason) {
  std::cerr << "echo_client: " << reason << '\n';
  return 1;
}

int main(int argc, char** argv) {
  if (!QZ::Context::HasHypervisor()) return fail("set QZ_HYPERVISOR_PORT to the hypervisor's port");
  QZ::Context context;
  context.RegisterErrors([](const QZ::StringView& prefix, const QZ::StringView& message) {
    std::cerr << prefix << message << '\n';
  });

  // The launcher owns the node, and stops it at the end of main.
  QZ::NodesLauncher launcher(context);
  auto& client = *new EchoClient;
  if (!launcher.Launch(client)) return fail("cannot reach the hypervisor");

  // Selecting returns at once. What we send waits in `worker` while the hypervisor finds or launches one.
  QZ::NodePool pool;
  QZ::NodeId worker;
  if (QZ::failed(client.Connect("echo", pool)) ||
      QZ::failed(pool.Select(worker, QZ::Criterion::Timeout(20)))) {
    return fail("cannot ask for the pool \"echo\"");
  }
  client.SendTextAndWaitWithTimeout(worker, argc > 1 ? argv[1] : "Hello, QZ!", 30'000);
  return client.answered ? 0 : fail("no worker of the pool \"echo\" has answered");
}
