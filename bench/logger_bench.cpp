// A million short events, from the first call until all are in the file, against spdlog's asynchronous
// logger.

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <qz/log/log.h>
#include <qz/log/logger_lib.h>
#include <qz/logger/logger_node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "bench.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace QZ::Bench {
namespace {

// Also the exact number of lines that `checkedRate` expects in the file.
constexpr int kEvents = 1'000'000;
constexpr int kRounds = 3;
constexpr const char* kMessage = "the worker has started";

// Prints the URL that `ourRate` reads, then blocks in `getchar` until its input is closed, so the
// logger lives as long as the parent wants.
QZ_ROLE(BenchLogger) {
  NodesLauncher launcher(*PrivateServices::CreateNoHypervisorContext());
  auto& logger = *new LoggerNode(
      LoggerNodeSettings{.sharedMemoryConnection = true, .files = {{arguments[0], {"praxon_users"}}}});
  if (!launcher.Launch(logger)) return 1;
  std::puts(PrivateServices::GetUrl(logger, ConnectionType::kSharedMemory).c_str());
  std::getchar();
  return 0;
}

/// Millions of events a second, provided that none is missing from the file.
double checkedRate(double seconds, const std::string& path) {
  std::ifstream file(path);
  const auto lines = std::count(std::istreambuf_iterator<char>(file), {}, '\n');
  if (lines != kEvents) throw std::runtime_error(path + " has " + std::to_string(lines) + " lines");
  // A million events in 0.5 s give 2.
  return kEvents / seconds / 1e6;
}

double ourRate() {
  const Testing::TempDir folder;
  Testing::ChildProcess logger(Testing::role("BenchLogger", {folder.Path("log")}));
  PrivateServices::SetLoggerUrl(logger.ReadLine().value());
  // Whatever this first call has to wait for stays outside the measured time.
  LoggerLib::Sync();

  const double seconds = secondsOf([] {
    for (int i = 0; i < kEvents; ++i) Log::info("bench", "event", kMessage);
    // Part of the measured time, because handing events over is not yet writing them. The line
    // count that follows relies on it.
    LoggerLib::Sync();
  });
  const double rate = checkedRate(seconds, folder.Path("log"));
  LoggerLib::Finish();
  // Ends the `getchar` in the child; without it, `Wait` would not return.
  logger.CloseInput();
  logger.Wait();
  return rate;
}

// Each round needs its own logger. `shutdown` also clears spdlog's registry, so the name "bench"
// can be registered again in the next round, where a duplicate would throw.
double spdlogRate() {
  const Testing::TempDir folder;
  auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", folder.Path("log"));
  const double seconds = secondsOf([&] {
    for (int i = 0; i < kEvents; ++i) logger->info(kMessage);
    logger->flush();
    // Drops this reference first, so that the logger does not outlive the shutdown.
    logger.reset();
    spdlog::shutdown();  // Its flush is asynchronous too; this waits for it.
  });
  return checkedRate(seconds, folder.Path("log"));
}

QZ_BENCH_GROUP(logger) {
  std::vector<double> ours, theirs;
  // The two take turns, so a change in the machine's load meets both.
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(ourRate());
    theirs.push_back(spdlogRate());
  }
  report({"a million events to a logger in another process", "M/s", median(ours), "spdlog async",
          median(theirs), atLeast(0.5)});
}

}  // namespace
}  // namespace QZ::Bench
