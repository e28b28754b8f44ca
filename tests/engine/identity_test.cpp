// Addresses, channel names and the client set.

#include <gtest/gtest.h>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "test_engine.h"

namespace QZ::Testing {
namespace {

TEST(ChannelUid, ParsingKeepsWhatItCanAndGivesTheCanonicalText) {
  const std::string node = NodeUid().GetStringView();
  const std::string undefined = "cUndefNodeUidUndefNodeUid/1234567890";
  const std::pair<std::string, std::string> cases[] = {
      {node + "/42", node + "/42"},
      {node + "/-7", node + "/-7"},
      {node + ":007x", node + "/7"},
      {node, node + "/1234567890"},
      {node + "/9999999999", node + "/1234567890"},
      {node + "/12345678901", undefined},
      {"short/1", undefined},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(ChannelUid(text).GetStringView(), canonical) << text;
  EXPECT_EQ(ChannelUid(""), ChannelUid::undefined);
  EXPECT_EQ(ChannelUid::undefined.GetStringView(), "");
  EXPECT_LT(ChannelUid(node + "/9"), ChannelUid(node + "/10"));
}

TEST(UniqueName, BothEndsGiveTheSameNameAndSeeEachOther) {
  const NodeUid initiator;
  const NodeUid acceptor;
  const ChannelUid channel(initiator, ChannelUid::generate{});
  const std::string text = channel.GetStringView().ToString() + "/" + acceptor.GetStringView().ToString();
  EXPECT_EQ(UniqueName::From(channel, initiator, acceptor).ToString(), text);

  JSON::JOStream object;
  UniqueName::From(channel, acceptor, initiator).Serialize(object);
  EXPECT_EQ(object.ToString(), R"({"uniqueName":")" + text + "\"}");
  const UniqueName read = UniqueName::From(JSON::JIStream(object));
  EXPECT_EQ(read.ToStringForTraces(), channel.GetStringView());
  EXPECT_EQ(read.GetPeerUid(initiator), acceptor);
  EXPECT_EQ(read.GetPeerUid(acceptor), initiator);

  UniqueName::Serialize(object, channel, std::nullopt);
  EXPECT_EQ(UniqueName::From(JSON::JIStream(object)).GetPeerUid(initiator), std::nullopt);
  EXPECT_EQ(UniqueName::From(JSON::JIStream(object.Add("uniqueName", "no slash"))).ToString(), "");
}

TEST(ClientId, TheJsonFormHasASignedNumberAndNoTopByte) {
  JSON::JOStream object;
  writeClientId(object, makeClientId(0x01000005, kLocalClientNumber));
  EXPECT_EQ(object.ToString(), R"({"hypervisorId":5,"id":-3})");
  EXPECT_EQ(readClientId(JSON::JIStream(object)), makeClientId(5, kLocalClientNumber));
}

TEST(ClientSet, LookupsFollowChangesOfAddressAndState) {
  const auto engine = Engine::Create({});
  ClientSet& clients = engine->GetClients();
  const Client first = Client::Create(kFirstId);
  const Client second = Client::Create(kSecondId);
  for (const Client& client : {Client::Create(kHypervisorClientId), first, second, first})
    clients.Add(client);
  EXPECT_EQ(clients.Find(kFirstId), first);
  first.SetIdentity(kAnonymousClientId, {}, engine->GetUid());
  EXPECT_FALSE(clients.Find(kFirstId).IsIdentified());

  EXPECT_TRUE(first.IsAvailable());
  first.SetBusy(true);
  EXPECT_FALSE(first.IsAvailable());
  second.Close();
  EXPECT_FALSE(second.IsAvailable());

  EXPECT_FALSE(clients.HasOtherPeers(first, kSecondId));
  EXPECT_TRUE(clients.HasOtherPeers(first, kFirstId));
  second.MarkCloseAnnounced();
  EXPECT_FALSE(clients.AllPeersCloseAnnounced());
  clients.Remove(first);
  EXPECT_TRUE(clients.AllPeersCloseAnnounced());
}

}  // namespace
}  // namespace QZ::Testing
