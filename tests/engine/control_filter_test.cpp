#include <gmock/gmock.h>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

#include "test_engine.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

const std::string kStoppingNotice = R"({"_":"callOnNodeStopping","delayedTimeout":3})";

/// Journals the header type of each message.
struct TypeJournal : Journal {
  TestEngine::Handler Handler() {
    return [this](const Incoming& in) { Add(std::to_string(static_cast<int>(in.type))); };
  }
};

TEST(ControlFilter, APeerCannotGiveTheHypervisorsOrders) {
  TestEngine engine;
  BytePeer raw(engine.ListenOnSocket());
  raw.WriteMessage(HeaderType::kHypervisorStop, R"({"_":"stop","stopOptions":0})");
  raw.WriteMessage(HeaderType::kNodeStopping, R"({"_":"stop"})");
  raw.WriteMessage(HeaderType::kNodeStopping, "not JSON");
  raw.WriteMessage(HeaderType::kControl, R"({"_":"setPool","hypervisorId":0,"id":-2})");
  raw.WriteMessage(HeaderType::kControl, R"({"_":"setPool","hypervisorId":0,"id":-3})");
  raw.WriteMessage(HeaderType::kControl, R"({"_":"checkId"})");
  raw.WriteMessage(HeaderType::kControl, R"({"_":"id?"})");

  EXPECT_THAT(waitForLines(engine.messages, 2), ElementsAre(R"({"_":"checkId"})", R"({"_":"id?"})"));
  EXPECT_FALSE(engine->IsStopped());
  EXPECT_FALSE(engine->IsStopRequested());
  EXPECT_EQ(engine.WaitForClient().GetId(), kAnonymousClientId);
}

TEST(ControlFilter, ANodesPeersNameThemselvesAndAnnounceTheirStop) {
  TypeJournal types;
  TestEngine engine(types.Handler());
  const int port = engine.ListenOnSocket();
  const NodeUid initiator;
  const std::string channel = initiator.GetStringView().ToString() + "/42";

  BytePeer named(port);
  named.WriteMessage(HeaderType::kControl,
                     R"({"_":"setPool","hypervisorId":5,"id":12,"uniqueName":")" + channel + "\"}");
  named.WriteMessage(HeaderType::kControl, R"({"_":"id!","hypervisorId":9,"id":9})");
  named.WriteMessage(HeaderType::kControl, R"({"_":"other"})");
  named.WriteMessage(HeaderType::kNodeStopping, kStoppingNotice);
  EXPECT_THAT(waitForLines(types, 4), ElementsAre("1", "1", "2", "1"));
  EXPECT_FALSE(engine->IsStopRequested());
  const Client client = engine->FindClient(makeClientId(5, 12));
  EXPECT_TRUE(client.HasAnnouncedStop());
  EXPECT_EQ(client.GetChannelUid().GetStringView(), channel);
  EXPECT_EQ(client.GetPeerUid(), initiator);

  // Peers that no hypervisor numbered get numbers from the counter that the process uses itself.
  const std::int32_t lastNumber = nextConnectionNumber();
  BytePeer unnumbered(port);
  unnumbered.WriteMessage(HeaderType::kControl, R"({"_":"setPool","hypervisorId":16777215,"id":0})");
  waitForLines(types, 5);
  EXPECT_EQ(engine.WaitForClient(1).GetId(), makeClientId(kNoHypervisorNumber, lastNumber + 1));
}

TEST(ControlFilter, AHypervisorDiscardsWhatOnlyNodesAccept) {
  TestEngine engine({.engine = {.acceptsNodeControl = false}});
  BytePeer raw(engine.ListenOnSocket());
  raw.WriteMessage(HeaderType::kControl, R"({"_":"setPool","hypervisorId":0,"id":7})");
  raw.WriteMessage(HeaderType::kNodeStopping, kStoppingNotice);
  raw.WriteMessage(HeaderType::kMessage, "end");
  EXPECT_THAT(waitForLines(engine.messages, 1), ElementsAre("end"));
  EXPECT_FALSE(engine->IsStopRequested());
  EXPECT_EQ(engine.WaitForClient().GetId(), kAnonymousClientId);
}

/// A node's engine, connected to the engine of its hypervisor.
class HypervisorLinkTest : public testing::Test {
 protected:
  HypervisorLinkTest() {
    const std::string url = "127.0.0.1:" + std::to_string(hypervisor_.ListenOnSocket());
    EXPECT_TRUE(node_->ConnectSocketUrl(Client::Create(kHypervisorClientId), url));
  }

  void Order(HeaderType type, const Message& text) {
    hypervisor_->QueueOutgoing(hypervisor_.WaitForClient(), HeaderWord::Make(false, type), text);
  }

  MockTime time_;
  TestEngine hypervisor_;
  TestEngine node_;
};

TEST_F(HypervisorLinkTest, TheOwnHypervisorMayStopANodeWithOrWithoutDelay) {
  Order(HeaderType::kHypervisorStop, R"({"stopOptions":16,"delayedTimeout":0})");
  Order(HeaderType::kHypervisorStop, R"({"stopOptions":21,"delayedTimeout":30})");
  EXPECT_THAT(waitForLines(node_.events, 2), ElementsAre("stopping 1", "stopping 30"));
  EXPECT_TRUE(node_->IsStopRequested());
  EXPECT_FALSE(node_->IsStopped());

  Order(HeaderType::kMessage, "before");
  Order(HeaderType::kHypervisorStop, R"({"stopOptions":4})");
  Order(HeaderType::kMessage, "after");
  node_.Join();
  EXPECT_THAT(node_.messages.Lines(), ElementsAre("before"));
}

TEST_F(HypervisorLinkTest, AnAnnouncedPeerThatDoesNotComeIsReported) {
  const auto message = [](const char* name, const UniqueName& peer) {
    JSON::JOStream object;
    peer.Serialize(object.Add("_", name));
    return object.ToString();
  };
  const auto freshName = [](const NodeUid& initiator) {
    return UniqueName::From(ChannelUid(initiator, ChannelUid::generate{}), initiator, std::nullopt);
  };
  const NodeUid requester;
  const UniqueName comes = freshName(requester);
  // A later selection by the same requester is served by the connection that the two have.
  const UniqueName reusesIt = freshName(requester);
  const UniqueName staysAway = freshName(NodeUid());
  for (const UniqueName* name : {&comes, &reusesIt, &staysAway})
    Order(HeaderType::kControl, message("id?", *name));
  EXPECT_THAT(waitForLines(hypervisor_.messages, 3),
              ElementsAre(message("id!", comes), message("id!", reusesIt), message("id!", staysAway)));

  const Client peer = Client::Create(kFirstId);
  peer.SetIdentity(kFirstId, comes, node_->GetUid());
  node_->GetClients().Add(peer);
  time_.FastForward(11);
  EXPECT_EQ(waitForLines(hypervisor_.messages, 4)[3], message("connectionRemoved", staysAway));
  EXPECT_THAT(node_.messages.Lines(), ElementsAre());
}

}  // namespace
}  // namespace QZ::Testing
