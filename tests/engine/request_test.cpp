// Requests, answers, channels and interruptions.

#include <gmock/gmock.h>

#include <qz/auth/channel_infos.h>
#include <qz/auth/credentials.h>

#include "engine/channel_impl.h"
#include "engine/interruption_registry.h"
#include "engine/pending_answers.h"
#include "engine/shared_buffer_output.h"
#include "test_engine.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

/// A client, and a server that keeps the channel of every message for the test to use.
class RequestTest : public testing::Test {
 protected:
  // Waits for the message at this index, then moves its channel out under the lock. The emptied
  // element stays in the vector, so later indexes still match the order of arrival, and the caller
  // holds the fixture's last copy. Letting that copy go is what ends the request.
  Channel TakeChannel(std::size_t index) {
    waitForLines(server_.messages, index + 1);
    const std::lock_guard lock(mutex_);
    return std::move(channels_.at(index));
  }

  /// Returns once the server has dispatched what the client has sent so far.
  void Synchronise() {
    // The count is read before the marker goes out, so texts sent earlier must already be in the
    // journal, or one of them would end the wait. The marker also takes a place in channels_ and
    // shifts the indexes that follow.
    const std::size_t count = server_.messages.Lines().size();
    client_->SendText(peer_, Message("marker"));
    waitForLines(server_.messages, count + 1);
  }

  // Guards channels_, which the server's handler fills on its own thread while the test takes from
  // it.
  std::mutex mutex_;
  // Declared before server_, as mutex_ is, so that both are destroyed after the engine whose
  // handler uses them.
  std::vector<Channel> channels_;
  TestEngine server_{[this](const Incoming& in) {
    const std::lock_guard lock(mutex_);
    // Keeping a copy holds the request open after the handler has returned.
    channels_.push_back(in.channel);
  }};
  TestEngine client_;
  const Client peer_ = client_.ConnectTo(server_);
};

TEST_F(RequestTest, AnswersComeInOrderAndJoinFollowsTheLastCopyOfTheChannel) {
  const auto outcome = request(client_, peer_, "question");
  Channel channel = TakeChannel(0);
  for (const char* answer : {"1", "2", "3"}) EXPECT_EQ(channel.AnswerText(answer), kOk);
  EXPECT_THAT(waitForLines(outcome->journal, 3), ElementsAre("1", "2", "3"));
  // The test still holds the channel, so no completion comes however many answers have arrived,
  // and the wait runs out with kAborted.
  EXPECT_EQ(client_->WaitAndDispatch(client_, outcome->deleted, kOk, 20), kAborted);

  // Assigning an empty channel drops the last copy, and only this lets "Join" and then "deleted"
  // follow the three answers.
  channel = Channel();
  EXPECT_EQ(client_->WaitAndDispatch(client_, outcome->deleted, kNothingDone, -1), kNothingDone);
  EXPECT_THAT(outcome->journal.Lines(), ElementsAre("1", "2", "3", "Join", "deleted"));
}

TEST_F(RequestTest, AnAnswerToAnAnswerIsAFollowUpThatIsNotInterrupted) {
  Interruption interruption;
  const auto outcome = request(client_, peer_, "question", {.interruption = interruption},
                               [](const std::string& answer, Channel& channel) {
                                 // Answering from within the answer callback sends the server a
                                 // second message, which is why the follow-up is found at index 1.
                                 if (answer == "which?") channel.AnswerText("this one");
                               });
  Channel first = TakeChannel(0);
  first.AnswerText("which?");
  Channel followUp = TakeChannel(1);
  EXPECT_FALSE(followUp.IsInterrupted());

  // The first channel takes neither the request nor the follow-up's registration with it.
  first = Channel();
  // The follow-up was sent without an interruption of its own, yet the one given with the question
  // still reaches it after the first channel is gone.
  interruption.Interrupt();
  EXPECT_TRUE(waitUntil([&] { return followUp.IsInterrupted(); }));
  followUp.AnswerText("done");
  followUp = Channel();
  // There is a single "Join" for the whole exchange: it waits for the follow-up's channel, not
  // just for the first one.
  EXPECT_THAT(waitForLines(outcome->journal, 4), ElementsAre("which?", "done", "Join", "deleted"));
}

TEST_F(RequestTest, AnInterruptDuringHandlingReachesTheChannelAndWhatIsChainedToIt) {
  Interruption interruption;
  request(client_, peer_, "work", {.interruption = interruption});
  const Channel channel = TakeChannel(0);
  EXPECT_EQ(channel.GetInterruptedReason(), InterruptReason::kNone);

  // Two requests on the client's behalf, which the server sends to itself.
  const Client self = server_->ConnectInProcess(kSecondId, &*server_, kSecondId);
  const Interruption chained = channel.GetChainedInterrupt();
  // A chained interruption takes several requests at once, whereas the client's own one, used for
  // "work", refuses a second request below while the first is open.
  request(server_, self, "part 1", {.interruption = chained});
  request(server_, self, "part 2", {.interruption = chained});
  // Elements of a braced list are evaluated from left to right, so index 1 is awaited and taken
  // before index 2.
  const Channel parts[] = {TakeChannel(1), TakeChannel(2)};
  // The journal is read without waiting: a refusal is reported before request returns, with
  // "deleted" but no "Join".
  EXPECT_THAT(request(client_, peer_, "again", {.interruption = interruption})->journal.Lines(),
              ElementsAre("refused", "deleted"));

  EXPECT_EQ(interruption.Interrupt(), kOk);
  // An interruption fires once; a second call finds it already interrupted and fails.
  EXPECT_EQ(interruption.Interrupt(), kFail);
  // The interrupt has to travel to the server and on to the chained requests, hence the wait. Once
  // the parts have it, the channel they hang on has it too, so the checks below need none.
  EXPECT_TRUE(waitUntil([&] { return parts[0].IsInterrupted() && parts[1].IsInterrupted(); }));
  EXPECT_EQ(channel.GetInterruptedReason(), InterruptReason::kRequester);
  EXPECT_TRUE(channel.GetChainedInterrupt().IsInterrupted());
}

TEST_F(RequestTest, AnInterruptThatOvertakesTheHandlingWaitsForItsRequest) {
  // Without a compute thread nothing is handled until the test dispatches, so the interrupt is
  // sure to arrive before the handler runs.
  TestEngine pumped({.onMessage =
                         [](const Incoming& in) {
                           in.channel.AnswerText(
                               std::to_string(static_cast<int>(in.channel.GetInterruptedReason())));
                         },
                     .computeThread = false});
  const Client target = client_.ConnectTo(pumped);
  Interruption early;
  EXPECT_EQ(early.Interrupt(), kOk);
  const auto interrupted = request(client_, target, "first", {.interruption = early});
  const auto untouched = request(client_, target, "second");
  // Both requests must be queued before the first is dispatched. The count is 2, not 3, because
  // the interrupt is not queued as input.
  ASSERT_TRUE(waitUntil([&] { return pumped->HasInput() == 2; }));

  while (pumped->DispatchOne(pumped).HasTreated()) continue;
  // The handler answers with the number of the reason it saw: 1 for the request interrupted early,
  // 0 for the one sent without an interruption.
  EXPECT_EQ(waitForLines(interrupted->journal, 1).front(), "1");
  EXPECT_EQ(waitForLines(untouched->journal, 1).front(), "0");
}

TEST_F(RequestTest, ARequestedStopInterruptsEveryChannel) {
  request(client_, peer_, "work");
  const Channel channel = TakeChannel(0);
  const Interruption chained = channel.GetChainedInterrupt();
  // The stop is raised in the server itself, so channels and chained interruptions show it at
  // once, with no waiting.
  server_->RequestStop();
  EXPECT_TRUE(channel.IsInterrupted());
  EXPECT_EQ(channel.GetInterruptedReason(), InterruptReason::kStopping);
  EXPECT_TRUE(chained.IsInterrupted());
}

TEST_F(RequestTest, ARequestTakenFromItsChannelCanBeReplayed) {
  const auto outcome = request(client_, peer_, "question");
  // The temporary channel dies at the end of this statement. With its header taken it no longer
  // ends the request, which stays open for whoever handles that header next.
  const std::uint64_t header = ChannelImpl::Of(TakeChannel(0))->TakeRequestHeader();
  server_->PushInput(server_->FindClient(kFirstId), header, Message("question"));
  // The replayed message gets a channel of its own at index 1, and dropping it after the answer
  // brings the only "Join".
  TakeChannel(1).AnswerText("replayed");
  EXPECT_THAT(waitForLines(outcome->journal, 3), ElementsAre("replayed", "Join", "deleted"));
}

TEST_F(RequestTest, RejectingClosesThePeerAndTellsTheOwner) {
  client_->SendText(peer_, Message("hello"));
  const Channel channel = TakeChannel(0);
  Credentials credentials;
  EXPECT_EQ(channel.GetCredentials(credentials), kFail);
  EXPECT_EQ(channel.GetStatus(), Status::kConnected);

  EXPECT_EQ(channel.Reject(ZRTUnicodeString("why")), kOk);
  EXPECT_EQ(channel.Reject(), kFail);
  EXPECT_EQ(channel.GetStatus(), Status::kClosed);
  // Input from a client that has been rejected must be dropped. "end" is posted after it, so the
  // journal would show "ignored" before "end" if it had got through.
  server_->PushInput(ChannelImpl::Of(channel)->GetClient(), HeaderWord::Make(false), Message("ignored"));
  server_->PostText("end");
  EXPECT_THAT(
      waitForLines(server_.messages, 3),
      ElementsAre("hello", R"({"_":"clientRejected","hypervisorId":1,"id":1,"reason":"why"})", "end"));
  EXPECT_THAT(waitForLines(client_.events, 1), ElementsAre("removed"));
}

TEST_F(RequestTest, EmissionsReachEachSubscriberOnce) {
  const auto tell = [&](HeaderType type, const char* topic) {
    client_->QueueOutgoing(peer_, HeaderWord::Make(false, type), Message(topic));
  };
  // "news" is subscribed twice to show that a duplicate brings no second copy.
  for (const char* topic : {"news", "news", "refused", "left"}) tell(HeaderType::kSubscribe, topic);
  tell(HeaderType::kUnsubscribe, "left");
  // Emit looks only at subscriptions already handled, so the server has to catch up first.
  Synchronise();
  // None of these has a subscriber: "refused" was asked for but not granted, "left" was given up
  // again, and "NEWS" shows that topics are case-sensitive.
  for (const char* topic : {"refused", "left", "NEWS"}) {
    EXPECT_EQ(server_->Emit(Message(topic), Message("lost")), kNothingDone) << topic;
  }

  EXPECT_EQ(server_->Emit(Message("news"), Message("plain")), kOk);
  const auto outcome = std::make_shared<JournalResults::Outcome>();
  {
    // The reference lives only in this block. When it goes, just the subscriber's handling keeps
    // the results open, and "Join" follows without any answer.
    const ResultsRef results(new JournalResults(*server_, outcome, {}));
    EXPECT_EQ(AnswerHolder::Of(*results.Get()).Emit(Message("news"), Message("request")), kOk);
  }
  EXPECT_THAT(waitForLines(outcome->journal, 2), ElementsAre("Join", "deleted"));
  EXPECT_THAT(client_.messages.Lines(), ElementsAre("plain", "request"));

  // A subscriber that is closing goes with the first emission that fails.
  server_->FindClient(kFirstId).Close();
  // The closed subscriber is still on the list here, so the emission counts as made; failing to
  // reach it removes it, and the next call finds nobody.
  EXPECT_EQ(server_->Emit(Message("news"), Message("lost")), kOk);
  EXPECT_EQ(server_->Emit(Message("news"), Message("lost")), kNothingDone);
}

TEST_F(RequestTest, NumbersWrapAroundAndAnswersToNobodyAreDropped) {
  PendingAnswers pending(PendingAnswers::kNumberCount - 1);
  const auto target = makeRequestTarget(*client_, peer_);
  // The number after 0xFFFFFE is 0, so 0xFFFFFF is not handed out.
  EXPECT_EQ(pending.Add(target, nullptr), 0xFFFFFEu);
  EXPECT_EQ(pending.Add(target, nullptr), 0u);
  Channel channel;
  // No request is registered under 7, so the text is dropped and reported as nothing done.
  EXPECT_EQ(pending.DeliverText(7, "stray", channel), kNothingDone);
}

/// Messages that come in a burst from one sender share a channel that no handler keeps, requests too: each
/// message still finds it as new, untouched by the interrupts of those before, and each request ends once.
TEST(ChannelOfABurst, IsFreshForEveryMessage) {
  // Set only after the server has been built, but before any client connects, so the handler finds
  // it filled. It is declared first so that it outlives the handler.
  std::shared_ptr<Engine> engine;
  std::uint32_t previous = 0;
  TestEngine server([&](const Incoming& in) {
    if (in.bytes == "hold") {
      // Blocks the compute thread until all four requests are queued, so that they are then
      // handled as one burst.
      ASSERT_TRUE(waitUntil([&] { return engine->HasInput() == 4; }));
      return;
    }
    const std::uint32_t number = HeaderWord::GetNumber(ChannelImpl::Of(in.channel)->GetHeader());
    const auto interrupt = [&](std::uint32_t request) {
      // Pushed straight into the engine from within the handler, so the interrupt has taken effect
      // before the reason is read below.
      engine->PushInput(in.sender, HeaderWord::Make(false, request, HeaderType::kInterrupt), Message());
    };
    // Names the request handled just before, whose channel may be the very one in use now. The
    // answer must still be "0".
    if (in.bytes == "late") interrupt(previous);
    if (in.bytes == "interrupted") interrupt(number);
    previous = number;
    in.channel.AnswerText(std::to_string(static_cast<int>(in.channel.GetInterruptedReason())));
  });
  engine = server->shared_from_this();
  TestEngine client;
  const Client peer = client.ConnectTo(server);
  client->SendText(peer, Message("hold"));
  const std::pair<const char*, const char*> cases[] = {
      {"first", "0"}, {"late", "0"}, {"interrupted", "1"}, {"next", "0"}};
  std::vector<std::shared_ptr<JournalResults::Outcome>> outcomes;
  for (const auto& [text, reason] : cases) outcomes.push_back(request(client, peer, text));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i]->journal.WaitFor("deleted"));
    // The exact list proves that each request got one answer and ended once, though they shared a
    // channel.
    EXPECT_THAT(outcomes[i]->journal.Lines(), ElementsAre(cases[i].second, "Join", "deleted"))
        << cases[i].first;
  }
}

/// Strangers, who all have the same address, send interrupts and requests straight into an engine.
class StrangersTest : public testing::Test {
 protected:
  // The caller picks the number, so a sender can name requests that are another's or that do not
  // exist yet.
  void Send(const Client& sender, HeaderType type, std::uint32_t number) {
    engine_->PushInput(sender, HeaderWord::Make(false, number, type), Message("work"));
  }

  Channel Request(const Client& sender, std::uint32_t number) {
    Send(sender, HeaderType::kRequest, number);
    // Interrupts act as they are pushed and leave nothing to dispatch, so a single call handles
    // exactly this request.
    engine_->DispatchOne(engine_);
    return std::move(handled_);
  }

  Channel handled_;
  TestEngine engine_{
      {.onMessage = [this](const Incoming& in) { handled_ = in.channel; }, .computeThread = false}};
  // Both records carry the same id, so only the connection itself can tell their requests apart.
  const Client first_ = Client::Create(kAnonymousClientId);
  const Client second_ = Client::Create(kAnonymousClientId);
};

TEST_F(StrangersTest, AnInterruptReachesOnlyTheRequestsOfItsOwnConnection) {
  const Channel running = Request(first_, 0);
  // The same number as the running request, but from the other connection.
  Send(second_, HeaderType::kInterrupt, 0);
  // Comes before any request 1 exists. It is remembered for second_ alone, so first_'s request 1
  // stays untouched and second_'s is interrupted on arrival.
  Send(second_, HeaderType::kInterrupt, 1);
  EXPECT_FALSE(running.IsInterrupted());
  EXPECT_FALSE(Request(first_, 1).IsInterrupted());
  EXPECT_TRUE(Request(second_, 1).IsInterrupted());
}

TEST_F(StrangersTest, InterruptsWithoutARequestAreBoundedAndGoWithTheirSender) {
  constexpr std::uint32_t kLast = InterruptionRegistry::kMaxPlaceholders;
  // The loop includes kLast and thus sends one interrupt more than may be remembered. The oldest,
  // number 0, makes way, while 1 and kLast remain.
  for (std::uint32_t number = 0; number <= kLast; ++number) Send(first_, HeaderType::kInterrupt, number);
  EXPECT_FALSE(Request(first_, 0).IsInterrupted());
  EXPECT_TRUE(Request(first_, 1).IsInterrupted());
  EXPECT_TRUE(Request(first_, kLast).IsInterrupted());

  engine_->RemoveClient(first_);
  // Number 2 was also interrupted in the loop. Neither that mark, dropped with the client, nor
  // this new one from a removed sender may reach the request.
  Send(first_, HeaderType::kInterrupt, 2);
  EXPECT_FALSE(Request(first_, 2).IsInterrupted());
}

TEST_F(StrangersTest, AStoppingNoticeSpeaksForItsOwnConnectionAlone) {
  const Channel other = Request(first_, 0);
  const Channel own = Request(second_, 0);
  const Interruption onItsBehalf = own.GetChainedInterrupt();
  const auto announce = [&] {
    engine_->PushInput(second_, HeaderWord::Make(false, HeaderType::kNodeStopping),
                       Message(R"({"_":"callOnNodeStopping","delayedTimeout":3})"));
  };
  announce();
  EXPECT_TRUE(engine_->DispatchOne(engine_).HasTreated());
  // The owner hears of it once.
  announce();
  // The second notice still arrives, but queues nothing for the owner.
  EXPECT_EQ(engine_->HasInput(), 0u);
  EXPECT_TRUE(onItsBehalf.IsInterrupted());
  EXPECT_EQ(own.GetInterruptedReason(), InterruptReason::kStopping);
  // A request that comes later is interrupted as it is handled, before anybody asks.
  const Channel later = Request(second_, 1);
  EXPECT_EQ(later.GetInterruptedReason(), InterruptReason::kStopping);
  EXPECT_TRUE(later.IsInterrupted());

  EXPECT_FALSE(other.IsInterrupted());
  EXPECT_FALSE(Request(first_, 1).IsInterrupted());
  EXPECT_FALSE(Request(Client::Create(kAnonymousClientId), 0).IsInterrupted());
  EXPECT_FALSE(engine_->IsStopRequested());
  TestEngine listener;
  // The engine itself is not stopping, so it can still make new connections.
  EXPECT_FALSE(engine_->ConnectShm(kFirstId, listener.ListenOnShm()).IsClosing());

  // A record that is connected anew, as a node's link to its hypervisor is, starts afresh.
  second_.SetTransport(std::make_shared<SharedBufferOutput>());
  EXPECT_FALSE(Request(second_, 2).IsInterrupted());
}

TEST(Results, OneThatCannotBeJoinedIsStillDeleted) {
  TestEngine server;
  TestEngine pumped({.computeThread = false});
  const Client peer = pumped.ConnectTo(server);
  EXPECT_THAT(request(pumped, Client(), "to nobody")->journal.Lines(), ElementsAre("refused", "deleted"));

  // One has its completion queued when the engine stops, since its last reference goes off the dispatching
  // thread after its request has ended; the other is still open.
  const auto completed = std::make_shared<JournalResults::Outcome>();
  // An extra reference keeps the results from completing when the request ends, which is why no
  // input is queued until it is reset.
  std::optional<ResultsRef> holder(ResultsRef(new JournalResults(*pumped, completed, {})));
  ASSERT_EQ(AnswerHolder::Of(*holder->Get()).SendRequest(makeRequestTarget(*pumped, peer), Message("ends")),
            kOk);
  ASSERT_TRUE(waitUntil([&] { return pumped->DispatchOne(pumped).HasTreated(); }));
  EXPECT_EQ(pumped->HasInput(), 0u);
  holder.reset();
  const auto open = request(pumped, Client::Create(kFirstId), "stays open");
  // This one input is the completion of the first request; the second, whose target has no
  // transport, adds none.
  EXPECT_EQ(pumped->HasInput(), 1u);
  pumped->Stop();
  // The I/O thread, still running, may let the last reference go just after the stop returns.
  EXPECT_THAT(waitForLines(completed->journal, 1), ElementsAre("deleted"));
  // Stopping discards both without "Join", the queued completion as well as the open request.
  EXPECT_THAT(waitForLines(open->journal, 1), ElementsAre("deleted"));
}

TEST(Channel, WhatIsKeptOutlivesItsEngine) {
  Channel kept;
  Interruption chained;
  {
    TestEngine client;
    TestEngine server([&](const Incoming& in) {
      // Other messages must not overwrite what is kept from the request.
      if (in.type != HeaderType::kRequest) return;
      kept = in.channel;
      chained = in.channel.GetChainedInterrupt();
    });
    request(client, client.ConnectTo(server), "question");
    waitForLines(server.messages, 1);
  }
  EXPECT_EQ(kept.GetStatus(), Status::kClosed);
  EXPECT_EQ(kept.AnswerText("late"), kFail);
  // The engine's end closes the channel but does not count as an interrupt.
  EXPECT_FALSE(kept.IsInterrupted());
  EXPECT_NE(kept.GetId(), ChannelId());

  kept = Channel();
  EXPECT_EQ(kept.AnswerText("to nobody"), kFail);
  EXPECT_FALSE(chained.IsInterrupted());
  // The chained interruption no longer depends on channel or engine and can still be fired by its
  // holder.
  EXPECT_EQ(chained.Interrupt(), kOk);
}

}  // namespace
}  // namespace QZ::Testing
