// Requests, waits and topics.

#include <future>

#include <qz/node/delegate_results.h>
#include <qz/node/multiplexer.h>

#include "node/node_fixture.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

class Request : public testing::Test {
 protected:
  HeldRequests held;
  Site site;
  RecordingNode& server = site.Launch(held.NewNode("server"));
  RecordingNode& client = site.Launch("client");
  const NodeId id = connect(client, server);
};

PrivateServices::AnswerCallback into(const Journal& answers) {
  return [answers](const Message& answer, Channel&) {
    answers.Add(answer.ToString());
    return kOk;
  };
}

TEST_F(Request, TheWaitEndsWithTheRequestAndAfterItsAnswers) {
  auto wait = std::async(std::launch::async, [&] { return client.SendTextAndWait(id, "question"); });
  {
    const Channel channel = held.Take();
    channel.AnswerText("one");
    channel.AnswerText("two");
    EXPECT_TRUE(client.events.WaitFor("OnText two"));
    EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(wait.get(), kOk);
  EXPECT_THAT(client.Texts(), ElementsAre("one", "two"));
}

TEST_F(Request, ALateAnswerIsStillDelivered) {
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(id, "question", 100), kAborted);
  held.Take().AnswerText("late");
  EXPECT_TRUE(client.events.WaitFor("OnText late"));
}

TEST_F(Request, AWaitEndsWithItsOwnRequestAfterFailedAndAbandonedOnes) {
  EXPECT_EQ(client.SendTextAndWait(NodeId(), "nowhere"), kFail);
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(id, "first", 50), kAborted);
  held.Take().AnswerText("late");
  EXPECT_TRUE(client.events.WaitFor("OnText late"));

  auto wait = std::async(std::launch::async, [&] { return client.SendTextAndWait(id, "second"); });
  {
    const Channel channel = held.Take();
    EXPECT_EQ(wait.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  EXPECT_EQ(wait.get(), kOk);
}

TEST_F(Request, StoppingTheNodeEndsItsWaits) {
  auto send = std::async(std::launch::async, [&] { return client.SendTextAndWait(id, "question"); });
  auto call = std::async(std::launch::async,
                         [&] { return PrivateServices::CallAndWait(client, id, Message("call"), into({})); });
  EXPECT_TRUE(server.events.WaitFor("OnText", 2));
  EXPECT_EQ(client.Stop(), kOk);
  EXPECT_EQ(send.get(), kOk);
  EXPECT_EQ(call.get(), kOk);
  EXPECT_EQ(client.Stop(), kNothingDone);
}

TEST_F(Request, WaitingIsRefusedInsideAHandler) {
  std::promise<std::vector<ResultCode>> results;
  PrivateServices::PushDelayedCallback(
      client,
      [&] {
        results.set_value({client.SendTextAndWait(id, "a"), client.SendBinaryAndWait(id, Binary::Copy("b")),
                           PrivateServices::CallAndWait(client, id, Message("c"), into({})),
                           client.EmitTextAndWait("topic", "d"), client.GetNbHypervisors()});
      },
      0);
  EXPECT_THAT(results.get_future().get(), ElementsAre(kFail, kFail, kFail, kFail, -1));
  EXPECT_THAT(
      site.errors.Lines("A node from pool 'client' should not use "),
      ElementsAre("SendTextAndWait inside the Compute thread", "SendBinaryAndWait inside the Compute thread",
                  "CallAndWait inside the Compute thread", "EmitTextAndWait inside the Compute thread",
                  "GetNbHypervisors inside the Compute thread"));
}

TEST_F(Request, OptionsThatDoNotApplyAreRefused) {
  Interruption interruption;
  Interruption none = Interruption::none;
  EXPECT_EQ(client.SendText(id, "x", {.timeout = 0}), kInvalidArgument);
  EXPECT_EQ(client.SendTextOnDisconnection(id, "x", {.timeout = 0}), kInvalidArgument);
  EXPECT_EQ(client.SendTextAndWait(id, "x", {.interruption = interruption}), kInvalidArgument);
  EXPECT_EQ(client.SendTextWithInterrupt(id, "x", none), kInvalidArgument);
  EXPECT_EQ(PrivateServices::Call(client, id, Message("x"), into({}), {.timeout = 0}), kInvalidArgument);
  EXPECT_EQ(PrivateServices::CallAndWait(client, id, Message("x"), into({}), {.interruption = interruption}),
            kInvalidArgument);
  EXPECT_EQ(client.SendTextAndWait(NodeId(), "x"), kFail);
  EXPECT_EQ(Multiplexer(nullptr).SendText(id, "x"), kFail);

  client.SendText(id, "valid");
  ASSERT_TRUE(server.events.WaitFor("valid"));
  EXPECT_THAT(server.Texts(), ElementsAre("valid"));
}

TEST_F(Request, CarriesItsInterruptionAndTrace) {
  Interruption interruption;
  const TraceContext trace;
  ASSERT_EQ(client.SendText(id, "long job", {.interruption = interruption, .traceContext = trace}), kOk);
  EXPECT_EQ(client.SendTextWithInterrupt(id, "another", interruption), kFail);
  const Channel channel = held.Take();
  EXPECT_EQ(channel.GetTraceContext(), trace);
  EXPECT_FALSE(channel.IsInterrupted());

  EXPECT_EQ(interruption.Interrupt(), kOk);
  EXPECT_TRUE(waitUntil([&] { return channel.IsInterrupted(); }));
  channel.AnswerText("gave up");
  EXPECT_TRUE(client.events.WaitFor("OnText gave up"));
}

TEST_F(Request, CanBeDelegatedToAThirdNode) {
  auto* relay = new RecordingNode("relay");
  relay->onMessage = [relay, specialist = connect(*relay, server)](const Message& message, Channel& channel) {
    Multiplexer(new DelegateResults(*relay, channel)).SendText(specialist, message);
  };
  const NodeId viaRelay = connect(client, site.Launch(relay));
  const Journal answers;
  auto wait = std::async(std::launch::async, [&] {
    return PrivateServices::CallAndWait(client, viaRelay, Message("job"), into(answers));
  });
  {
    const Channel channel = held.Take();
    channel.AnswerText("text");
    channel.AnswerBinary(Binary::Copy("bytes"));
  }
  EXPECT_EQ(wait.get(), kOk);
  EXPECT_THAT(answers.Lines(), ElementsAre("text", "bytes"));
  EXPECT_THAT(client.Texts(), ElementsAre());
}

TEST_F(Request, DelayedCallbacksRunOnceInDueOrderUnlessCleared) {
  const Journal runs;
  const auto push = [&](const char* name, double delay) {
    return PrivateServices::PushDelayedCallback(
        client, [&node = client, runs, name] { runs.Add(node.IsComputeThread() ? name : "wrong thread"); },
        delay);
  };
  // From a handler, so that none runs before all are in place.
  PrivateServices::PushDelayedCallback(
      client,
      [&] {
        push("first", 0);
        PrivateServices::ClearDelayedCallback(client, push("cleared", 0));
        push("last", 0.02);
      },
      0);
  ASSERT_TRUE(runs.WaitFor("last"));
  EXPECT_THAT(runs.Lines(), ElementsAre("first", "last"));
}

TEST(Topic, AWaitingEmissionReturnsAfterEverySubscriberHasAnswered) {
  Site site;
  RecordingNode& hub = site.Launch("hub", listeningOn(ConnectionType::kSocket));
  EXPECT_EQ(hub.EmitTextAndWait("news", "unheard"), kNothingDone);

  RecordingNode& first = site.Launch(&(new RecordingNode("w"))->Echo());
  RecordingNode& second = site.Launch(&(new RecordingNode("w"))->Echo());
  const NodeId firstToHub = connect(first, hub, ConnectionType::kSocket);
  const NodeId secondToHub = connect(second, hub, ConnectionType::kSocket);
  first.Subscribe(firstToHub, "news");
  second.Subscribe(secondToHub, "news");
  first.SendTextAndWait(firstToHub, "subscribed");
  second.SendTextAndWait(secondToHub, "subscribed");

  EXPECT_EQ(hub.EmitTextAndWait("news", "to both"), kOk);
  EXPECT_EQ(hub.events.Count("OnText to both"), 2u);

  second.Unsubscribe(secondToHub, "news");
  second.SendTextAndWait(secondToHub, "unsubscribed");
  EXPECT_EQ(hub.EmitTextAndWait("news", "to one"), kOk);
  EXPECT_EQ(hub.events.Count("OnText to one"), 1u);
  EXPECT_EQ(hub.EmitText("news", "plain"), kOk);
  EXPECT_TRUE(first.events.WaitFor("OnText plain"));
}

}  // namespace
}  // namespace QZ::Testing
