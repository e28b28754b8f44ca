#include <future>

#include <qz/node/multiplexer.h>
#include <qz/node/signaler.h>

#include "node/node_fixture.h"
#include "node/node_pool_impl.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

class Balancer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hub.Connect("w", pool), kOk); }

  RecordingNode& AddWorker(RecordingNode* worker) {
    const std::size_t known = hub.Peers().size();
    connect(site.Launch(worker), hub, ConnectionType::kSocket);
    EXPECT_TRUE(hub.events.WaitFor("OnNodeConnect", known + 1));
    return *worker;
  }
  RecordingNode& AddEchoWorker() { return AddWorker(&(new RecordingNode("w"))->Echo()); }

  HeldRequests held;
  Site site;
  RecordingNode& hub = site.Launch("hub", listeningOn(ConnectionType::kSocket));
  NodePool pool;
  MessageBalancer balancer;
};

TEST_F(Balancer, GivesEachMemberOneMessageAtATime) {
  RecordingNode& first = AddWorker(held.NewNode("w"));
  RecordingNode& second = AddWorker(held.NewNode("w"));
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(balancer.SendText(std::to_string(i)), kOk);
  ASSERT_TRUE(first.events.WaitFor("OnText") && second.events.WaitFor("OnText"));
  EXPECT_THAT(first.Texts(), ElementsAre("0"));
  EXPECT_THAT(second.Texts(), ElementsAre("1"));

  // Both members are busy until both are answered, so each gets exactly one message of every pair, however
  // late the end of a request reaches the hub.
  auto wait = std::async(std::launch::async, [&] { return balancer.WaitAll(); });
  for (int pair = 0; pair < 5; ++pair) {
    const Channel one = held.Take();
    const Channel other = held.Take();
    one.AnswerText("done");
    other.AnswerText("done");
  }
  EXPECT_EQ(wait.get(), kOk);
  EXPECT_EQ(hub.events.Count("OnText done"), 10u);
  // A member records a message after its hook has held it, so the last ones may still be on their way.
  for (const RecordingNode* member : {&first, &second}) {
    EXPECT_TRUE(member->events.WaitFor("OnText", 5));
    EXPECT_EQ(member->Texts().size(), 5u);
  }
  EXPECT_EQ(balancer.WaitAll(), kOk);
}

TEST_F(Balancer, KeepsMessagesInOrderUntilAMemberJoins) {
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  for (const char* text : {"a", "b", "c"}) balancer.SendText(text);
  AddEchoWorker();
  EXPECT_EQ(balancer.WaitAll(), kOk);
  EXPECT_THAT(hub.Texts(), ElementsAre("a", "b", "c"));
}

TEST_F(Balancer, ReportsOnceThatAMemberDiedWithAMessage) {
  RecordingNode& doomed = AddWorker(held.NewNode("w"));
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  balancer.SendText("job");
  ASSERT_TRUE(doomed.events.WaitFor("job"));
  doomed.Stop();
  EXPECT_EQ(balancer.WaitAll(), 1);
  EXPECT_EQ(balancer.WaitAll(), kOk);
}

TEST_F(Balancer, ResendsOnlyWhatWasNotAnsweredAtAll) {
  RecordingNode& silent = AddWorker(held.NewNode("w"));
  RecordingNode& halfway = AddWorker(held.NewNode("w"));
  ASSERT_EQ(pool.CreateMessageBalancer(balancer, resendIfNoAnswer), kOk);
  balancer.SendText("unanswered");
  const Channel unanswered = held.Take();
  balancer.SendText("begun");
  const Channel begun = held.Take();
  begun.AnswerText("partial");
  RecordingNode& survivor = AddEchoWorker();

  silent.Stop();
  halfway.Stop();
  EXPECT_EQ(balancer.WaitAll(), 1);
  EXPECT_THAT(hub.Texts(), testing::UnorderedElementsAre("partial", "unanswered"));
  EXPECT_EQ(survivor.events.Count("begun"), 0u);
}

TEST_F(Balancer, AMessageThatCannotBeSentDoesNotBlockItsMember) {
  AddEchoWorker();
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  Interruption onlyOnce;
  EXPECT_EQ(balancer.SendTextWithInterrupt("first", onlyOnce), kOk);
  balancer.SendTextWithInterrupt("refused", onlyOnce);
  EXPECT_EQ(balancer.SendText("last"), kOk);
  EXPECT_EQ(balancer.WaitAll(), 1);
  EXPECT_THAT(hub.Texts(), ElementsAre("first", "last"));
}

TEST_F(Balancer, TheWaitEndsWhenTheNodeStops) {
  RecordingNode& worker = AddWorker(held.NewNode("w"));
  ASSERT_EQ(pool.CreateMessageBalancer(balancer, resendIfNoAnswer), kOk);
  balancer.SendText("out");
  balancer.SendText("queued");
  auto wait = std::async(std::launch::async, [&] { return balancer.WaitAll(); });
  EXPECT_TRUE(worker.events.WaitFor("out"));
  hub.Stop();
  EXPECT_THAT(wait.get(), testing::AnyOf(1, kFail));
}

TEST_F(Balancer, APoolGreetsItsMembersAndBroadcastsToThem) {
  ASSERT_EQ(pool.GetImpl()->SetConnectionMessages(Message("hello"), Message("goodbye")), kOk);
  RecordingNode& first = AddWorker(new RecordingNode("w"));
  RecordingNode& second = AddWorker(new RecordingNode("w"));
  RecordingNode& outsider = AddWorker(new RecordingNode("other"));

  const auto done = std::make_shared<SignalerData>();
  EXPECT_EQ(pool.GetImpl()->Broadcast(Message("all"), Multiplexer(new Signaler(hub, done))), kOk);
  done->Wait();
  hub.Stop();
  for (const RecordingNode* member : {&first, &second}) {
    EXPECT_TRUE(member->events.WaitFor("goodbye"));
    EXPECT_THAT(member->Texts(), ElementsAre("hello", "all", "goodbye"));
  }
  EXPECT_THAT(outsider.Texts(), ElementsAre());
}

}  // namespace
}  // namespace QZ::Testing
