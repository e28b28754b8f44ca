// A logger node that is handed its records directly.

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include <qz/engine/channel.h>
#include <qz/logger/logger_node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "logger/event_record.h"
#include "logger/log_files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

using testing::HasSubstr;

// The timestamp counts nanoseconds since 1970: 1741064767 seconds and 100 nanoseconds, which the
// expected line shows in UTC.
const EventHeader kHeader{1741064767000000100, "host1", 6,   "praxon_qz", "node_creation", 7, 3,
                          "worker.exe",        4242,    4343};
const std::string kLine =
    "timestamp = 2025-03-04 05:06:07.000000100, trace:hostname = host1, trace:domain = qzloggernode, "
    "loglevel = TRACE_INFO (6), name = praxon_qz:node_creation, stream.packet.context = { packet_seq_num = "
    "7, "
    "cpu_id = 3 }, stream.event.context = { procname = worker.exe, vpid = 4242, vtid = 4343 }, "
    "event.fields = { message = \"started\", index = 0, uid = \"u1\", version = 1 }\n";

Binary recordOf(const EventHeader& header) {
  // Only the message, the index and the uid are written. The version at the end of the expected
  // line is supplied by the event's description.
  return encodeEvent(header, StringView("started"), 0, StringView("u1"));
}

// Varies one header field through a pointer to member and leaves the rest as in the shared header,
// so that a changed outcome can be put down to that field.
template <class Field, class Value>
Binary recordWith(Field EventHeader::*field, Value value) {
  EventHeader header = kHeader;
  header.*field = value;
  return recordOf(header);
}

class LoggerNodeTest : public testing::Test {
 protected:
  LoggerNodeSettings Settings(int bufferSize = 16000) const {
    // The default of 16000 bytes holds several lines, so nothing reaches the file until something
    // flushes it. Tests that look at the file right after a record pass 0 instead.
    return {.bufferSize = bufferSize, .files = {{folder_.Path("qz.log"), {"praxon_qz"}}}};
  }
  std::string Written() const { return folder_.Read("qz.log"); }

  TempDir folder_;
  Channel channel_;
};

TEST_F(LoggerNodeTest, AppendsALineOnceItIsAskedToOrDestroyed) {
  folder_.Write("qz.log", "earlier\n");
  {
    LoggerNode logger(Settings());
    EXPECT_EQ(logger.OnBinary(recordOf(kHeader), channel_), kOk);
    // An empty record is accepted, but it neither writes a line nor flushes the one that is
    // waiting.
    EXPECT_EQ(logger.OnBinary(Binary(), channel_), kOk);
    EXPECT_EQ(Written(), "earlier\n");
    // An empty text is the request to flush.
    EXPECT_EQ(logger.OnText(StringView(), channel_), kOk);
    EXPECT_EQ(Written(), "earlier\n" + kLine);
    // This line is left in the buffer on purpose, for the destructor to write.
    logger.OnBinary(recordOf(kHeader), channel_);
  }
  EXPECT_EQ(Written(), "earlier\n" + kLine + kLine);
}

TEST_F(LoggerNodeTest, ALineLeavesTheBufferWhenTheNextDoesNotFitAndALongerOneAtOnce) {
  const int size = static_cast<int>(kLine.size());
  // Each pair is a buffer size and how many of two equal lines are in the file afterwards. A line
  // longer than the buffer goes straight through, so sizes 0 and size - 1 give 2. With room for
  // one, the second pushes the first out. Two lines that would fill the buffer exactly do not fit
  // either; one more byte keeps both.
  const std::pair<int, std::size_t> kLinesWrittenOfTwo[] = {
      {0, 2}, {size - 1, 2}, {size, 1}, {2 * size, 1}, {2 * size + 1, 0}};
  for (const auto& [bufferSize, lines] : kLinesWrittenOfTwo) {
    // The logger of the previous round wrote its remaining lines when it was destroyed, so the
    // file has to be emptied again.
    folder_.Write("qz.log", "");
    LoggerNode logger(Settings(bufferSize));
    for (int i = 0; i < 2; ++i) logger.OnBinary(recordOf(kHeader), channel_);
    EXPECT_EQ(Written().size(), lines * kLine.size()) << bufferSize;
  }
}

TEST_F(LoggerNodeTest, ARunningNodeFlushesEveryPeriod) {
  LoggerNodeSettings settings = Settings();
  // Two lines are far from filling the buffer and no flush is asked for, so only the period of 10
  // ms can bring them to the file.
  settings.flushPeriodInSeconds = 0.01;
  NodesLauncher launcher(*PrivateServices::CreateNoHypervisorContext());
  auto& logger = *new LoggerNode(settings);
  ASSERT_TRUE(launcher.Launch(logger));
  NodeId self;
  ASSERT_EQ(logger.SelectMyself(self, SelectOptions()), kOk);

  // The second round shows that flushing goes on after the first time.
  for (const std::string& expected : {kLine, kLine + kLine}) {
    logger.SendBinary(self, recordOf(kHeader));
    EXPECT_TRUE(waitUntil([&] { return Written() == expected; }));
  }
}

TEST_F(LoggerNodeTest, MalformedRecordsWriteNothing) {
  // Without a buffer, a line written by mistake would be in the file when it is checked.
  LoggerNode logger(Settings(0));
  const Binary whole = recordOf(kHeader);
  // Starts at 1 because an empty record is accepted. Every shorter piece of a valid record has to
  // fail, wherever the cut falls.
  for (std::size_t size = 1; size < whole.GetSize(); ++size) {
    EXPECT_EQ(logger.OnBinary(whole.Extract(0, size), channel_), kFail) << size;
  }
  // Two to the 63rd is one more than a signed 64-bit time can hold; the largest value that fits is
  // accepted below.
  EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::timestamp, std::uint64_t{1} << 63), channel_), kFail);
  EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::eventName, "no_such_event"), channel_), kFail);
  // A level that these settings leave out is no failure: the record is accepted and just not
  // written.
  EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::level, 14), channel_), kOk);
  EXPECT_EQ(Written(), "");

  EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::timestamp, INT64_MAX), channel_), kOk);
  EXPECT_THAT(Written(), HasSubstr("timestamp = 2262-04-11 23:47:16.854775807,"));
}

TEST_F(LoggerNodeTest, NamesCannotForgeALine) {
  LoggerNode logger(Settings(0));
  EventHeader header = kHeader;
  header.hostName = "a\n\"b";
  // The length of 9 is given explicitly so that the zero byte and "hidden" are part of the name.
  // The name is shown only up to that zero.
  header.processName = StringView("p\r\0hidden", 9);
  header.level = 5;
  EXPECT_EQ(logger.OnBinary(recordOf(header), channel_), kOk);

  EXPECT_EQ(std::ranges::count(Written(), '\n'), 1);
  // The line feed comes out as a backslash and an n, while the quote stays as it is, since these
  // names stand outside quotes. Level 5 has no name of its own here and is shown as unknown with
  // 0.
  EXPECT_THAT(Written(),
              HasSubstr(R"(hostname = a\n"b, trace:domain = qzloggernode, loglevel = TRACE_UNKNOWN (0),)"));
  EXPECT_THAT(Written(), HasSubstr(R"(procname = p\r, vpid)"));
}

TEST_F(LoggerNodeTest, ProvidersWithoutAFileAreReportedOnceAndRefused) {
  LoggerNodeSettings settings = Settings(0);
  // The folder "missing" does not exist, so this file cannot be opened and its provider ends up
  // without one.
  settings.files[folder_.Path("missing/x.log")] = {"praxon_users"};
  settings.files[folder_.Path("unused.log")] = {};

  // Capturing begins before the logger is made, so a report from its constructor is caught as
  // well.
  testing::internal::CaptureStderr();
  LoggerNode logger(settings);
  for (const char* provider : {"praxon_users", "who\n", "who\n"}) {
    EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::provider, provider), channel_), kFail);
  }
  const std::string reports = testing::internal::GetCapturedStderr();

  // One line for the file that cannot be opened and one for "who\n", whose second record adds
  // none. The line feed in the name is escaped, or the count would be higher.
  EXPECT_EQ(std::ranges::count(reports, '\n'), 2);
  EXPECT_THAT(reports, HasSubstr("[ERROR] - Failed to open file \"" + folder_.Path("missing/x.log") +
                                 "\" for writing!"));
  EXPECT_THAT(reports, HasSubstr(R"([WARNING] - Unknown provider "who\n", can not log event!)"));
  // A file to which no provider is assigned is not even created.
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("unused.log")));
  EXPECT_EQ(logger.OnBinary(recordOf(kHeader), channel_), kOk);
  EXPECT_EQ(Written(), kLine);
}

TEST_F(LoggerNodeTest, UnknownProvidersAreReportedUpToALimitThatIsReportedOnce) {
  constexpr std::size_t kLimit = LogFiles::kMaxUnknownProviders;
  const std::string longName(LogFiles::kMaxProviderNameSize, 'p');
  // The first two names differ only past the length that is kept, so the list holds kLimit + 2
  // distinct names. The first kLimit of them are reported: the long one and "unknown2" up to
  // "unknown" + kLimit. The next one causes the notice about the limit, and the last one causes
  // nothing.
  std::vector<std::string> providers{longName + "1", longName + "2"};
  while (providers.size() < kLimit + 3) providers.push_back("unknown" + std::to_string(providers.size()));

  testing::internal::CaptureStderr();
  LoggerNode logger(Settings(0));
  // The second round repeats each name and must not add a line.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& provider : providers) {
      EXPECT_EQ(logger.OnBinary(recordWith(&EventHeader::provider, StringView(provider)), channel_), kFail);
    }
  }
  const std::string reports = testing::internal::GetCapturedStderr();

  // Names that agree as far as they are kept count as one.
  EXPECT_EQ(std::ranges::count(reports, '\n'), kLimit + 1);
  EXPECT_THAT(reports, HasSubstr("Unknown provider \"" + longName + "\", can not log event!"));
  EXPECT_THAT(reports, HasSubstr("Unknown provider \"unknown" + std::to_string(kLimit) + "\""));
  EXPECT_THAT(reports, HasSubstr("[WARNING] - More than " + std::to_string(kLimit) +
                                 " unknown providers: the others are refused without a report!\n"));
  // A provider with a file is still served after the limit has been passed.
  EXPECT_EQ(logger.OnBinary(recordOf(kHeader), channel_), kOk);
  EXPECT_EQ(Written(), kLine);
}

}  // namespace
}  // namespace QZ::Testing
