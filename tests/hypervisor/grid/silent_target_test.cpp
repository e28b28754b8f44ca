// Links to a target that takes the connection and then says nothing.

#include <gmock/gmock.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "hypervisor/hypervisor_impl.h"
#include "support/test_hypervisor.h"
#include "support/wait.h"
#include "transport/acceptor.h"

namespace QZ::Testing {
namespace {

int countHypervisors(const TestHypervisor& hypervisor) {
  return hypervisor.Ask(R"({"_":"nbHypervisors"})").ReadInt32("answer");
}

/// Whether a connection waits in the backlog of `listener`, which never takes it.
bool isDialled(const Acceptor& listener) {
  pollfd entry{.fd = listener.GetHandle(), .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;
}

TEST(SilentTarget, HoldsUpNoOtherMessageAndTheLinkFailsWhenItGoes) {
  using Start = std::function<std::future<std::string>(TestHypervisor&, int)>;
  const struct {
    const char* way;
    Start start;
    std::string outcome;
  } cases[] = {
      {"facade",
       [](TestHypervisor& hypervisor, int port) {
         return std::async(std::launch::async, [&hypervisor, port] {
           return std::string(hypervisor.Impl().Link("127.0.0.1", port) == kFail ? "kFail" : "kOk");
         });
       },
       "kFail"},
      {"request",
       [](TestHypervisor& hypervisor, int port) {
         return std::async(std::launch::async, [&hypervisor, port] {
           return hypervisor.Connect()
               .Request(R"({"_":"link","linkto":{"hostname":"127.0.0.1","port":)" + std::to_string(port) +
                        "}}")
               .at(0);
         });
       },
       "ERROR: Link failed to 127.0.0.1:"},
  };
  for (const auto& [way, start, outcome] : cases) {
    SCOPED_TRACE(way);
    TestHypervisor hypervisor;
    auto silent = Acceptor::Create(0, /*secure=*/false, /*loopback=*/true);
    const int port = silent->GetPort();
    std::future<std::string> link = start(hypervisor, port);
    ASSERT_TRUE(waitUntil([&] { return isDialled(*silent); }));

    EXPECT_EQ(countHypervisors(hypervisor), 1);
    EXPECT_EQ(link.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the answer waited for the link";

    // Closing the listener resets the connection that it never took.
    silent.reset();
    EXPECT_THAT(link.get(), testing::StartsWith(outcome));
    EXPECT_EQ(hypervisor.Errors().Count("IMPOSSIBLE TO CONNECT to 127.0.0.1:" + std::to_string(port)),
              std::string(way) == "facade" ? 1U : 0U);
  }
}

}  // namespace
}  // namespace QZ::Testing
