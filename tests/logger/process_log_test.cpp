// Real processes whose events travel to a logger node.

#include <gmock/gmock.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include <qz/log/event_catalogue.h>
#include <qz/log/log.h>
#include <qz/log/logger_lib.h>
#include <qz/logger/logger_node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "support/named_node.h"
#include "system/command_line.h"
#include "transport/acceptor.h"

namespace QZ::Testing {
namespace {

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

std::vector<std::string> linesHolding(const std::string& text, std::string_view words) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    // Empty words are found in any line, which is how the tests count all lines of a log.
    if (line.find(words) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

/// The one file that a process has made in `folder`.
std::string onlyFileIn(const TempDir& folder) {
  // The unqualified end finds the overload of std::filesystem by its argument type. An empty
  // folder gives an empty path.
  const std::filesystem::directory_iterator first(folder.Path());
  return first == end(first) ? "" : first->path().string();
}

// Picks a sample argument by pasting the kind of the field into a macro name. Each sample brings
// its own leading comma, so samples can be strung together after a first argument, and a constant
// field, which the function does not take, expands to nothing.
#define QZ_SAMPLE(Kind, name) QZ_SAMPLE_##Kind
#define QZ_SAMPLE_Text , "text"
// Stands for two arguments, a pointer and a length; the zero in the middle shows whether the
// length is honoured.
#define QZ_SAMPLE_SizedText , "a\0b", 3
#define QZ_SAMPLE_Async , true
#define QZ_SAMPLE_I32 , -1
#define QZ_SAMPLE_U32 , 2
#define QZ_SAMPLE_U64 , 3
#define QZ_SAMPLE_F32 , 0.5
#define QZ_SAMPLE_F64 , 1.5
#define QZ_SAMPLE_Const
// The function goes first into std::invoke so that the leading commas of the samples fit, even for
// an event without any argument.
#define QZ_RAISE(function, domain, name, level, ...) \
  std::invoke(LoggerLib::function QZ_EVENT_FIELDS(QZ_SAMPLE, __VA_ARGS__));
// The comma after the name keeps one event from matching another whose name merely begins the same
// way. The comma after the pair separates the entries of an initializer list.
#define QZ_DESCRIBE(function, domain, name, level, ...) {"name = " domain ":" name ",", LogLevel::level},

/// Exits without a further flush, so the file holds what `Sync` has put there.
QZ_ROLE(RaiseEveryEvent) {
  QZ_EVENTS(QZ_RAISE)
  LoggerLib::Sync();
  // Skips exit handlers and static destructors, so nothing but the preceding Sync can have written
  // the file.
  std::_Exit(0);
}

/// Obeys its input: "sync", "flush", a number of events to raise, "null" for an event whose texts are
/// null, or "url " and a new logger's. Says "done" after each.
QZ_ROLE(Raiser) {
  // Counts across orders, so the messages stay numbered without a gap: after "300", the next event
  // carries 300.
  int raised = 0;
  // The answer sits in the loop's step expression and is therefore printed after whichever branch
  // has run.
  for (std::string order; std::getline(std::cin, order); std::puts("done")) {
    if (order == "sync") {
      LoggerLib::Sync();
    } else if (order == "flush") {
      LoggerLib::Flush();
    } else if (order == "null") {
      LoggerLib::usrInfo_v2(nullptr, nullptr, nullptr, nullptr);
    } else if (order.starts_with("url ")) {
      PrivateServices::SetLoggerUrl(order.substr(4));
    } else {
      for (int left = std::stoi(order); left > 0; --left)
        Log::info("test", nullptr, std::to_string(raised++).c_str());
    }
  }
  return 0;
}

QZ_ROLE(SocketLogger) {
  NodesLauncher launcher(*PrivateServices::CreateNoHypervisorContext());
  auto& logger = *new LoggerNode(
      LoggerNodeSettings{.socketConnection = true, .files = {{arguments[0], {"praxon_users"}}}});
  if (!launcher.Launch(logger)) return 1;
  // The first line of output is the URL, which the tests read before they start anything that
  // connects. The process then serves until it is ended from outside.
  std::puts(PrivateServices::GetUrl(logger, ConnectionType::kSocket).c_str());
  return launcher.WaitAll();
}

QZ_ROLE(LoggingWorker) {
  const Context context;
  // No logger context has been set at this point, and the test expects this message nowhere in the
  // log.
  Log::info("worker", "early", "dropped");
  PrivateServices::SetLoggerContext(PrivateServices::GetContextImpl(context));
  // Sends the worker's own QZLOG value as the message, which lets the test see what the hypervisor
  // has put there.
  Log::info("worker", "hello", std::getenv("QZLOG"));
  // Waits for the logger before the node is launched, so "hello" is delivered by the time the
  // worker can be selected.
  LoggerLib::Sync();

  NodesLauncher launcher(context);
  NamedNode::Launch(launcher, "work", "logged");
  return launcher.WaitAll();
}

/// The lines that the process prints before it has carried the order out.
std::string order(ChildProcess& raiser, const std::string& text) {
  raiser.WriteLine(text);
  std::string printed;
  // If the process ends without "done", the missing line differs from "done" and value() throws,
  // which fails the test instead of looping forever.
  for (auto line = raiser.ReadLine(); line != "done"; line = raiser.ReadLine())
    printed += line.value() + '\n';
  return printed;
}

TEST(ProcessLog, AnEmbeddedLoggerWritesEachEventUpToItsLevel) {
  const std::pair<std::string, LogLevel> kEvents[] = {QZ_EVENTS(QZ_DESCRIBE)};
  // Fails to compile when the catalogue gains or loses an event, so that the change is noticed
  // here.
  static_assert(std::size(kEvents) == 102);

  // With DEBUG each event must appear exactly once; with an empty level the debug events must be
  // missing and the others unchanged.
  for (const std::string level : {"DEBUG", ""}) {
    const TempDir home;
    const Outcome outcome =
        run(role("RaiseEveryEvent"), {{"QZLOG_HOME", home.Path()}, {"QZLOG_LEVEL", level}});
    const std::string file = onlyFileIn(home);
    // The file is named after the program, followed by the date, the time and a number.
    EXPECT_THAT(file, ContainsRegex(R"(/logger_test_[0-9]{4}\.[0-9.]{5}-[0-9.]{8}_[0-9]+\.log$)"));
    EXPECT_THAT(outcome.output, HasSubstr("] INFO: QZ log file: " + file + "\n"));

    const std::string log = contentsOf(file);
    for (const auto& [name, eventLevel] : kEvents) {
      EXPECT_EQ(linesHolding(log, name).size(), level.empty() && eventLevel == LogLevel::kDebug ? 0u : 1u)
          << name;
    }
    // The zero byte of the sized sample arrives and is escaped, so the text was not cut at it.
    EXPECT_THAT(log, HasSubstr(R"(jobids = "a\u0000b", rc = -1)"));
    EXPECT_THAT(log, HasSubstr(R"(async = "async", version = 1)"));
    EXPECT_THAT(log, HasSubstr("procname = logger_test, "));
  }
}

TEST(ProcessLog, WhatWasLoggedBeforeANormalExitIsWritten) {
  for (const std::string ending : {"return", "exit"}) {
    // The program never asks for a flush, so these counts depend on what happens at its end, for a
    // single event as well as for a large backlog.
    for (const int count : {1, 10, 1000}) {
      SCOPED_TRACE(ending + " after " + std::to_string(count));
      const TempDir home;
      EXPECT_EQ(run({binPath("short_logger"), std::to_string(count), ending}, {{"QZLOG_HOME", home.Path()}})
                    .exitCode,
                0);
      EXPECT_EQ(linesHolding(contentsOf(onlyFileIn(home)), "eventname = \"short\"").size(), count);
    }
  }
}

TEST(ProcessLog, AnExitWaitsForAStalledLoggerFiveSecondsAtMost) {
  const TempDir folder;
  ChildProcess logger(role("SocketLogger", {folder.Path("log")}));
  const std::string url = logger.ReadLine().value();
  // The suspended process still owns its listening socket, so a connection can be opened to it but
  // gets no answer.
  logger.Signal(SIGSTOP);

  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run({binPath("short_logger"), "1", "exit"}, {{"QZLOG_URL", url}});
  // The wait itself takes about five seconds; the rest is room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.output, HasSubstr("ERROR: Timed out waiting for logger node connection!"));
  logger.Signal(SIGCONT);
}

TEST(ProcessLog, EventsReachALoggerAtAUrlInOrderAndItsLossIsReportedOnce) {
  const TempDir folder;
  ChildProcess logger(role("SocketLogger", {folder.Path("log")}));
  const std::string url = logger.ReadLine().value();
  ChildProcess raiser(role("Raiser"), {{"QZLOG_URL", url}});

  // Suspended, the logger cannot answer before the events have been raised.
  logger.Signal(SIGSTOP);
  EXPECT_EQ(order(raiser, "300"), "");
  logger.Signal(SIGCONT);
  // An empty answer means that the sync printed no error, so the logger has the events and the
  // file can be read.
  EXPECT_EQ(order(raiser, "sync"), "");

  const std::vector<std::string> lines = linesHolding(folder.Read("log"), "");
  ASSERT_EQ(lines.size(), 300u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The sequence number wraps at 256: event 256 has number 0 and event 299 has number 43. The
    // message, which does not wrap, proves the order on the next line.
    EXPECT_THAT(lines[i], HasSubstr("packet_seq_num = " + std::to_string(i % 256) + ","));
    EXPECT_THAT(lines[i], HasSubstr(R"(eventname = "", version = 2, message = ")" + std::to_string(i) + '"'));
  }

  logger.Signal();
  // The report comes unasked, as soon as the connection is lost. Reading it here keeps it out of
  // the answers to the following orders, which must be empty.
  EXPECT_THAT(raiser.ReadLine().value(), HasSubstr("ERROR: Logger node at \"" + url + "\" disconnected!"));
  EXPECT_EQ(order(raiser, "1000"), "");
  EXPECT_EQ(order(raiser, "sync"), "");
  raiser.CloseInput();
  EXPECT_EQ(raiser.Wait(), 0);
  // Neither the 1000 events raised after the loss nor the sync may add an error.
  EXPECT_EQ(linesHolding(raiser.Output(), "ERROR").size(), 1u);
}

TEST(ProcessLog, AStalledLoggerHoldsUpNoEventAndLosesNone) {
  constexpr std::size_t kMoreThanSocketsHold = 60'000;
  const TempDir folder;
  ChildProcess logger(role("SocketLogger", {folder.Path("log")}));
  ChildProcess raiser(role("Raiser"), {{"QZLOG_URL", logger.ReadLine().value()}});
  // One event and a sync make sure that the connection stands before the logger is suspended. The
  // output of this first order is not checked.
  order(raiser, "1");
  ASSERT_EQ(order(raiser, "sync"), "");

  logger.Signal(SIGSTOP);
  // The order is answered while the logger is stopped, so raising events does not wait for the
  // socket to take them.
  EXPECT_EQ(order(raiser, std::to_string(kMoreThanSocketsHold)), "");
  EXPECT_THAT(order(raiser, "sync"),
              HasSubstr("ERROR: Failed to sync logger node messages: Connection timed out!"));
  logger.Signal(SIGCONT);
  // The backlog may outlast one sync, so it is repeated until one prints no error.
  ASSERT_TRUE(waitUntil([&] { return order(raiser, "sync").empty(); }));
  // The single event from the beginning plus the 60,000 raised during the stall.
  EXPECT_EQ(linesHolding(folder.Read("log"), "").size(), 1 + kMoreThanSocketsHold);
}

TEST(ProcessLog, AReplacedLoggerHasItsEventsAndTheNewOneStartsAfresh) {
  const TempDir folder;
  const TempDir home;
  ChildProcess logger(role("SocketLogger", {folder.Path("log")}));
  // Without a URL the process starts with its own logger, which writes to a file under the home
  // folder.
  ChildProcess raiser(role("Raiser"), {{"QZLOG_HOME", home.Path()}});
  order(raiser, "100");
  // Once this order is answered, the old logger must have been served completely; the 100 lines
  // are counted without another sync.
  EXPECT_EQ(order(raiser, "url " + logger.ReadLine().value()), "");
  EXPECT_EQ(linesHolding(contentsOf(onlyFileIn(home)), "").size(), 100u);

  order(raiser, "null");
  EXPECT_EQ(order(raiser, "sync"), "");
  // Numbering starts again at 0 for the new logger, although 100 events came before. Null texts
  // are written as empty ones.
  EXPECT_THAT(linesHolding(folder.Read("log"), "packet_seq_num = 0,"),
              testing::ElementsAre(HasSubstr(R"(eventname = "", version = 2, message = "", tags = "" })")));
}

TEST(ProcessLog, ALoggerThatCannotBeHadIsReportedAndHoldsNobodyUp) {
  const ReservedPort closed;
  // Listens but never answers, so a connection opens and then runs into the time-out. The reserved
  // port above stands for the opposite case, an address that refuses at once.
  const auto silent = Acceptor::Create(0, /*secure=*/false, /*loopback=*/true);
  const std::string closedUrl = "127.0.0.1:" + closed.Text();
  const std::string silentUrl = "127.0.0.1:" + std::to_string(silent->GetPort());
  const std::pair<std::string, std::string> kReports[] = {
      {"", "ERROR: Logger node URL can not be empty!"},
      {"qz+what://1", "ERROR: Failed to connect to logger node! URL = \"qz+what://1\""},
      {closedUrl, "ERROR: Failed to connect to logger node at \"" + closedUrl + "\": Unreachable node"},
      {silentUrl,
       "ERROR: Failed to connect to logger node at \"" + silentUrl + "\": Timed out after 5.000000s"},
  };
  for (const auto& [url, report] : kReports) {
    ChildProcess raiser(role("Raiser"), {{"QZLOG", "url"}, {"QZLOG_URL", url}});
    order(raiser, "1");
    // The failure is found in the background after the event was raised, so the test waits for the
    // report instead of reading it from the answer.
    EXPECT_TRUE(raiser.WaitForOutput(report)) << report;
    order(raiser, "flush");
    // With the connection given up, a flush returns without waiting, and the one report remains
    // the only error.
    EXPECT_EQ(linesHolding(raiser.Output(), "ERROR").size(), 1u) << "A flush that waits reports its time-out";
  }
}

TEST(ProcessLog, AHypervisorLogsItsOwnEventsAndThoseOfItsWorkers) {
  const TempDir folder;
  int pid = 0;
  {
    HypervisorProcess hypervisor(
        {.settings = R"("logger": {"directory": ")" + folder.Path() + "\"}, " +
                     provisioningOf({launchedPool("work", joinCommandLine(role("LoggingWorker")))})});
    // Kept for later, because the file name is checked once the hypervisor is gone.
    pid = hypervisor.Process().Pid();
    {
      NodesLauncher launcher{Context(hypervisor.Port())};
      NamedNode& client = NamedNode::Launch(launcher, "client", "");
      // Selecting the pool makes the hypervisor launch the worker, so the answer proves that the
      // worker is running.
      EXPECT_EQ(client.AskName(client.Select("work")), "logged");
    }
    EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("ERROR")));
    // The client leaves last, so its departure is the last event that matters here.
    EXPECT_TRUE(
        waitUntil([&] { return !linesHolding(contentsOf(onlyFileIn(folder)), "node_destruction").empty(); }));
  }
  // The hypervisor has ended here, so its log is complete.
  const std::string file = onlyFileIn(folder);
  EXPECT_THAT(file, ContainsRegex("/QZHypervisor_[-0-9.]{19}_" + std::to_string(pid) + "\\.log$"));
  const std::string log = contentsOf(file);
  EXPECT_THAT(linesHolding(log, "praxon_qz:node_creation"),
              testing::Contains(HasSubstr(R"({ message = "work", )")));
  // The message is the QZLOG value seen by the worker, which shows that the hypervisor told it
  // where to log.
  EXPECT_THAT(log, HasSubstr(R"(eventname = "hello", version = 2, message = "hypervisor")"));
  EXPECT_THAT(linesHolding(log, "dropped"), IsEmpty());
}

}  // namespace
}  // namespace QZ::Testing
