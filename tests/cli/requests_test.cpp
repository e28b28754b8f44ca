// What the commands say to a hypervisor, and what they make of its answers.

#include <gmock/gmock.h>

#include <future>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>
#include <qz/hypervisor/hypervisor.h>
#include <qz/system/file_mapping.h>
#include <qz/system/files.h>

#include "hypervisor/stop_wait_area.h"
#include "node/context_impl.h"
#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "support/scripted_hypervisor.h"
#include "system/command_line.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::EndsWith;
using testing::HasSubstr;

class Requests : public testing::Test {
 protected:
  int Port() const { return hypervisor->SocketContext().GetImpl()->GetHypervisorPort(); }

  /// Starts a command line, whose target is inserted after the command.
  ChildProcess Start(const std::string& commandLine, const Variables& variables = {}) const {
    Arguments words = splitCommandLine(commandLine);
    words.insert(words.begin() + 1, std::to_string(Port()));
    words.insert(words.begin(), binPath("QZHypervisor"));
    return ChildProcess(words, variables);
  }

  /// Serves the next request, which must have that name, and returns its other members.
  JSON::JIStream Serve(const std::string& name, const std::string& answer = "") {
    hypervisor->Admit(++nodes_);
    ScriptedHypervisor::Received request = hypervisor->Take(name);
    if (!answer.empty()) request.channel.AnswerText(answer);
    request.message.Delete("_");
    return request.message;
  }

  static std::string TextOf(const JSON::JIStream& request) { return JSON::JOStream(request).ToString(); }

  std::optional<ScriptedHypervisor> hypervisor{std::in_place};

 private:
  int nodes_ = 0;
};

TEST_F(Requests, EachCommandSendsItsOwn) {
  const TempDir folder;
  const std::string file = folder.Write("pools.json", R"({"_":"other","pools":[]})");
  const struct {
    std::string commandLine;
    const char* name;
    const char* members;
  } cases[] = {
      {"usage", "usage?", R"({"mode":1})"},
      {"freeze", "freeze", R"({"status":true})"},
      {"unfreeze", "freeze", R"({"status":false})"},
      {"stopIfNoNodes -maintainProcess", "stop", R"({"seed":0,"stopOptions":3})"},
      {R"(execute -respawn -o out "prog a" -o)", "execute",
       R"({"answer":true,"executable":"prog a -o","filename":"out","flags":2})"},
      {"execute -showWindow -respawn -o f", "execute",
       R"({"answer":true,"executable":"-o f","filename":"","flags":3})"},
      {"addProvisioning -group g " + file, "addProvisioning", R"({"group":"g","pools":[]})"},
      {"removeProvisioning p", "removeProvisioning", R"({"pool":"p"})"},
      {"killProcesses -pool a b", "killProcesses", R"({"pools":["a","b"]})"},
      {"transmit u x", "transmit", R"({"port":0,"url":"u"})"},
      {"transmit u 80 1 ip", "transmit", R"({"port":80,"privateIP":"ip","rc":1,"url":"u"})"},
      {"elasticScalability -rollingUpgrade 7", "elasticScalability",
       R"({"action":"-rollingUpgrade","newPodDefVersion":"7"})"},
      {"secret n k", "secret!", R"({"key":"k","name":"n"})"},
      {"addMonitoringUsers a b", "addMonitoringUsers", R"({"users":["a","b"]})"},
      {"removeMonitoringUsers a", "removeMonitoringUsers", R"({"users":["a"]})"},
  };
  for (const auto& [commandLine, name, members] : cases) {
    ChildProcess command = Start(commandLine);
    EXPECT_EQ(TextOf(Serve(name)), members);
    EXPECT_EQ(command.Wait(), 0) << commandLine;
    EXPECT_EQ(command.Output(), "") << commandLine;
  }
}

TEST_F(Requests, TheAnswerIsPrintedAndDecidesTheExitCode) {
  for (const auto& [answer, exitCode] :
       {std::pair{"fine", 0}, {R"({"level":"ERROR"})", 2}, {"an ERROR ABORT", 99}}) {
    ChildProcess command = Start("settings");
    Serve("settings?", answer);
    EXPECT_EQ(command.Wait(), exitCode);
    EXPECT_EQ(command.Output(), std::string(answer) + "\n");
  }
}

TEST_F(Requests, AWorkerMayNotExecute) {
  ChildProcess command = Start("execute prog", {{"QZ_NODE_INDEX", "p:1"}});
  EXPECT_EQ(Serve("publishError").ReadStdString("message"),
            "Do not call QZHypervisor inside process provisioning");
  EXPECT_EQ(command.Wait(), 1);
}

TEST_F(Requests, WaitingStopReportsHowTheRunEnded) {
  ChildProcess command = Start("stop -waitProcesses 20 -delayedTimeout");
  JSON::JIStream request = Serve("stop");
  FileMapping mapping;
  auto* area = static_cast<StopWaitArea*>(mapping.Open(request.ReadUint32("seed")));
  ASSERT_NE(area, nullptr);
  request.Delete("seed");
  EXPECT_EQ(TextOf(request), R"({"stopOptions":20,"waitProcessesTimeout":20})");

  area->processFailure = 1;
  area->ended = 1;
  EXPECT_EQ(command.Wait(), 1);
  EXPECT_THAT(command.Output(), EndsWith("has exited with rc != 0\n"));
}

TEST_F(Requests, WaitingStopSucceedsOnlyWhenTheHypervisorIsGone) {
  const int port = Port();
  const auto stop = [port] { return Hypervisor::Stop(port, StopOptions(StopOptions::kWaitProcesses)); };
  MockTime time;
  const auto resultOf = [&](std::future<ResultCode>& pending) {
    while (pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) time.FastForward(10);
    return pending.get();
  };

  auto refused = std::async(std::launch::async, stop);
  Serve("stop", "ERROR: not now");
  EXPECT_EQ(refused.get(), 2);

  auto unfinished = std::async(std::launch::async, stop);
  Serve("stop");
  hypervisor->Take("clientRemoved");
  hypervisor->Take("clientRemoved");
  EXPECT_EQ(resultOf(unfinished), 99);

  // As a hypervisor of another machine does, this one ends without a word.
  auto silent = std::async(std::launch::async, stop);
  Serve("stop");
  hypervisor->Take("clientRemoved");
  hypervisor.reset();
  EXPECT_EQ(resultOf(silent), 0);
}

TEST_F(Requests, RestartStopsNothingThatItCannotStartAgain) {
  for (const auto& [answer, exitCode] : {std::pair{"RESTART IN PROGRESS", 25}, {"", 21}}) {
    ChildProcess command = Start("restart");
    Serve("restart", answer);
    EXPECT_EQ(command.Wait(), exitCode);
  }
  EXPECT_EQ(hypervisor->Log().Count(R"("stop")"), 0u);
}

TEST_F(Requests, RestartRunsNothingButThisProgramsStartOnThisMachine) {
  const TempDir folder;
  const std::string marker = folder.Path("ran");
  const std::string usage = "Usage:\n  QZHypervisor restart socketPort\n";
  for (const std::string& answer : {"touch " + marker, binPath("QZHypervisor") + " execute 1 touch " + marker,
                                    std::string("QZHypervisor.x start 1")}) {
    ChildProcess command = Start("restart");
    Serve("restart", answer);
    EXPECT_EQ(command.Wait(), 1) << answer;
    EXPECT_THAT(command.Output(), HasSubstr(usage)) << answer;
  }
  const Outcome elsewhere = runCommand({"restart", "@192.0.2.1:" + std::to_string(Port())});
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_THAT(elsewhere.output, HasSubstr(usage));

  EXPECT_FALSE(fileExist(marker.c_str()));
  EXPECT_EQ(hypervisor->Log().Count(R"("stop")"), 0u);
  EXPECT_EQ(hypervisor->Log().Count(R"("graph")"), 0u);
}

TEST_F(Requests, LinkAsksTheSmallerAddressAndReportsWhatItGaveUp) {
  // Nothing listens on either port. The target has to do the linking with the larger one only.
  ChildProcess command = Start("link localhost:1 127.0.0.1:65535 -maxTries 2 -deployCanary 7");
  const std::string port = std::to_string(Port());
  Serve("getPrivateIP", "127.0.0.1");
  Serve("getPrivateIP", "127.0.0.1");
  const JSON::JIStream own = Serve("link", "SUCCEEDED");
  EXPECT_EQ(own.ReadRawObject("linkto"), own.ReadRawObject("myself"));
  EXPECT_EQ(own.ReadObjects("links").size(), 3u);
  for (const char* answer : {"BUSY", "SUCCEEDED"}) {
    const JSON::JIStream request = Serve("link", answer);
    EXPECT_EQ(request.ReadObject("linkto").ReadInt32("port"), 65535);
    EXPECT_FALSE(request.ReadBoolean("reverseLink") || request.Exist("fastRepair"));
  }
  EXPECT_EQ(TextOf(Serve("deployCanary")), R"({"version":"7"})");
  EXPECT_EQ(Serve("publishError").ReadStdString("message"), "IMPOSSIBLE TO CONNECT to 127.0.0.1:1");

  EXPECT_EQ(command.Wait(), 0);
  std::string expected;
  for (const char* end : {"1: failed try 1", "65535: waiting 0", "1: KO", "65535: ok"}) {
    expected += port + " Trying to link to 127.0.0.1:" + end + "\n";
  }
  EXPECT_EQ(command.Output(), expected);
}

TEST_F(Requests, RepairIsSilentAndListsWhatStaysLost) {
  ChildProcess command = Start("link 127.0.0.1:1 -maxTries 1 -repair");
  Serve("getPrivateIP", "127.0.0.1");
  Serve("getPrivateIP", "127.0.0.1");
  Serve("link", "SUCCEEDED");
  EXPECT_THAT(TextOf(Serve("repairStatus")), HasSubstr(R"({"links":[{"hostname":"127.0.0.1","port":1,)"));
  EXPECT_EQ(command.Wait(), 2);
  EXPECT_EQ(command.Output(), "");
}

}  // namespace
}  // namespace QZ
