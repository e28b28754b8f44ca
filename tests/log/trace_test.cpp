/*
 * Checks tracing from two sides: the bytes that a trace context is written to and read from, and
 * the events that traces raise while they live. The byte tests go through small helpers that write
 * a context, read one back, or put a length in front of a text. The event tests create an
 * EventRecorder first, let traces start and end inside an inner block, and compare the record
 * after that block, so that what destructors raise is included. One test starts a role in a second
 * process to carry a context across.
 */
#include <fmt/core.h>
#include <gmock/gmock.h>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/json/jostream.h>
#include <qz/log/trace.h>

#include "log/select_trace.h"
#include "support/child_process.h"
#include "support/event_recorder.h"
#include "system/process_registry.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;
using fmt::format;
using testing::ElementsAre;
using testing::StartsWith;

std::string serialize(const TraceContext& context) {
  BinaryWriter writer;
  context.Serialize(writer);
  return writer.CreateStdString();
}

TraceContext unSerialize(const std::string& bytes) {
  const Binary binary = Binary::Copy(bytes.data(), bytes.size());
  BinaryReader reader(binary);
  return TraceContext::UnSerialize(reader);
}

// Builds serialized text by hand: a four-byte little-endian length, then the text, so "{}" becomes
// 02 00 00 00 7B 7D. Only the lowest length byte is filled in, which limits the text to 255 bytes.
// The s suffix keeps the zero bytes, where a plain literal would end at the first.
std::string withLength(const std::string& text) { return static_cast<char>(text.size()) + "\0\0\0"s + text; }

TEST(TraceId, KeepsAtMost25BytesAndComparesByText) {
  EXPECT_EQ(TraceId(std::string(30, 'x')).data(), std::string(25, 'x'));
  // The view spans the full 25 bytes, so three letters are followed by 22 zeros.
  EXPECT_EQ(TraceId("abc").GetStringView().ToString(), "abc" + std::string(22, '\0'));
  EXPECT_TRUE(TraceId("abc") == TraceId("abc"));
  EXPECT_TRUE(TraceId("") == TraceId::empty);
  EXPECT_TRUE(TraceId(TraceId::generate) != TraceId(TraceId::generate));
}

TEST(TraceContext, CopiesShareTheFlagWhichEqualityIgnores) {
  const TraceContext context;
  // The flag is set on a temporary copy that is gone after this line, yet the original reports it.
  TraceContext(context).SetVerboseMode(true);
  EXPECT_TRUE(context.GetVerboseMode());
  EXPECT_TRUE(context == TraceContext(context.GetTraceId(), false));

  TraceContext absent = TraceContext::none;
  // Setting the flag on an absent context has no effect, so the copy still equals none afterwards.
  absent.SetVerboseMode(true);
  EXPECT_FALSE(absent.GetVerboseMode());
  EXPECT_TRUE(absent == TraceContext::none);
  // Presence counts in equality, even when the identifier on the other side is empty.
  EXPECT_TRUE(absent != TraceContext(TraceId::empty, false));
}

TEST(TraceContext, IsWrittenAs34BytesOr43WhenVerbose) {
  TraceContext context;
  // The opening {"qz":" takes 7 bytes, the identifier 25 and the closing "} 2, which makes 34, or
  // 0x22. When verbose, the ending ","v":true} takes 11 bytes instead of 2, which makes 43, or
  // 0x2B.
  EXPECT_EQ(serialize(context), "\x22\0\0\0{\"qz\":\""s + context.GetData() + "\"}");
  EXPECT_EQ(serialize(context).size(), 4U + 34);
  context.SetVerboseMode(true);
  EXPECT_EQ(serialize(context), "\x2B\0\0\0{\"qz\":\""s + context.GetData() + "\",\"v\":true}");
  EXPECT_EQ(serialize(context).size(), 4U + 43);
  EXPECT_EQ(serialize(TraceContext::none), "\0\0\0\0"s);
}

TEST(TraceContext, ReadsAnyWholeTextAsPresent) {
  // A context is present once its length and that many bytes are there, whatever the text says:
  // nonsense gives an empty identifier. The mere key "v" makes it verbose, even with the value
  // false. The last two rows end early: three bytes of a length, and 9 bytes announced where 2
  // follow. Four zero bytes read as present, although none is written in the same way.
  const struct {
    std::string bytes;
    bool present;
    std::string id;
    bool verbose;
  } cases[] = {
      {serialize(TraceContext(TraceId("short"), false)), true, "short", false},
      {withLength(R"({"qz":"a","v":false})"), true, "a", true},
      {withLength("{}"), true, "", false},
      {withLength("nonsense"), true, "", false},
      {withLength(""), true, "", false},
      {"\0\0\0"s, false, "", false},
      {"\x09\0\0\0{}"s, false, "", false},
  };
  for (const auto& [bytes, present, id, verbose] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const TraceContext context = unSerialize(bytes);
    EXPECT_EQ(context.IsPresent(), present);
    EXPECT_EQ(context.GetData(), id);
    EXPECT_EQ(context.GetVerboseMode(), verbose);
  }
}

QZ_ROLE(ContinueTrace) {
  const EventRecorder recorder;
  // The argument is the bare JSON text, so its length is put back before it is read. The recorder
  // must exist already, because the child's start event is what names the parent.
  const Trace child = Trace::Child(unSerialize(withLength(arguments[0])), "p", "remote", true);
  std::printf("%s %d", recorder.Events().at(0)["parent_traceid"].c_str(),
              child.GetTraceContext().GetVerboseMode());
  return 0;
}

TEST(Trace, AChildInAnotherProcessNamesItsParent) {
  const Trace parent = Trace::Child(TraceContext(true), "p", "local", false);
  // Skips the four length bytes, whose zeros could not travel in a command-line argument. The
  // trailing 1 is the verbose flag, which has to cross along with the identifier.
  EXPECT_EQ(run(role("ContinueTrace", {serialize(parent).substr(4)})).output,
            parent.GetCurrentTraceId().data() + " 1"s);
}

TEST(Trace, LinksChildrenToTheirParentAndSuccessorsToTheirPrevious) {
  const EventRecorder recorder;
  std::string root, first, second;
  {
    const Trace trace("p", "root", false);
    Trace child = trace.Child("q", "first", JSON::JOStream().Add("a", 1), true);
    root = trace.GetCurrentTraceId().data();
    first = child.GetCurrentTraceId().data();
    child.Warning("note", "careful");
    // Ends "first" with its result and closing arguments, then goes on as "second" under a new
    // identifier. The new start event names "first" as its previous trace and leaves the parent
    // empty.
    child.Next("r", "second", JSON::JOStream().Add("b", 2), kOk, JSON::JOStream().Add("c", 3));
    second = child.GetCurrentTraceId().data();
    // A result other than 0 turns the end event into a warning. The destructor of the child adds
    // no second end, while the root, which was not ended by hand, gets its end with 0 there.
    child.End(5);
  }
  EXPECT_NE(root, first);
  EXPECT_NE(first, second);
  EXPECT_THAT(recorder.Texts(),
              ElementsAre(format("usrTraceStart(p, root, sync, {}, , , )", root),
                          format(R"(usrTraceStart(q, first, async, {}, {}, , {{"a":1}}))", first, root),
                          format("usrTraceWarning(q, note, {}, careful, )", first),
                          format(R"(usrTraceEnd_v2(q, first, async, {}, 0, {{"c":3}}))", first),
                          format(R"(usrTraceStart(r, second, async, {}, , {}, {{"b":2}}))", second, first),
                          format("usrTraceEndWarning_v2(r, second, async, {}, 5, )", second),
                          format("usrTraceEnd_v2(p, root, sync, {}, 0, )", root)));
}

TEST(Trace, EndsOnEveryEndAndWhenAssignedOverButNotOnceMovedFrom) {
  const EventRecorder recorder;
  {
    Trace target("p", "overwritten", false);
    Trace source("p", "moved", false);
    // Assigning over a running trace ends it first, which gives the "overwritten" event.
    target = std::move(source);
    // The source has handed its trace over, so this call raises nothing and the 9 appears nowhere.
    source.End(9);  // NOLINT(bugprone-use-after-move)
    target.End();
    // Each explicit End raises an event, even on a trace that has ended; the destructors then add
    // none, which leaves three.
    target.End(kFail);
  }
  EXPECT_THAT(recorder.Texts("usrTraceEnd"),
              ElementsAre(StartsWith("usrTraceEnd_v2(p, overwritten"), StartsWith("usrTraceEnd_v2(p, moved"),
                          StartsWith("usrTraceEndWarning_v2(p, moved")));
}

TEST(SelectTrace, TellsTheOutcomeUnderItsOwnIdentifier) {
  const EventRecorder recorder;
  std::string id;
  {
    const SelectTrace trace(TraceContext(TraceId("cause"), false), "pool", "name");
    id = trace.GetCurrentTraceId().data();
    trace.InfoPending();
    trace.Accepted("h:1");
    trace.InfoResolved("h:1", 7);
    trace.Warning("why");
  }
  // The cause appears in the start event alone; the later events carry the new identifier. The end
  // with 0 comes from the destructor, in spite of the warning before it.
  EXPECT_THAT(recorder.Texts(), ElementsAre(format("selectTraceStart({}, cause, , pool, name)", id),
                                            format("selectTraceInfoPending({}, pool, name)", id),
                                            format("qzSelectAccepted({}, pool, name, h:1)", id),
                                            format("selectTraceInfoResolved({}, pool, name, h:1, 7)", id),
                                            format("selectTraceWarning({}, pool, name, why)", id),
                                            format("selectTraceEnd({}, 0)", id)));
}

TEST(ProcessTrace, ALaunchIsTracedFromItsStartToItsExitCode) {
  const EventRecorder recorder;
  const LaunchResult result =
      ProcessRegistry().Launch({.commandLine = "sh -c \"exit 3\"",
                                .flags = LaunchFlag::kWait,
                                .tracer = launchTracer(TraceContext(TraceId("cause"), false))});

  ASSERT_EQ(result.rc, 3);
  // The launch does not hand out the identifier of its trace, so it is taken from the first
  // recorded event and then expected in both.
  const std::string id = recorder.Events().at(0)["traceid"];
  EXPECT_THAT(
      recorder.Texts(),
      ElementsAre(format("processTraceStart({}, cause, , sh -c \"exit 3\", {}, , 8, 0)", id, result.pid),
                  format("processTraceEnd({}, 3, {})", id, result.pid)));
}

}  // namespace
}  // namespace QZ::Testing
