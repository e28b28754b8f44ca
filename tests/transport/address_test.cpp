#include <gmock/gmock.h>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "transport/hypervisor_address.h"
#include "transport/listen_endpoint.h"
#include "transport/port_ranges.h"
#include "transport/test_peers.h"
#include "transport/url.h"

namespace QZ::Testing {
namespace {

std::string jsonOf(const auto& value) {
  JSON::JOStream json;
  value.Serialize(json);
  return json.ToString();
}

TEST(Url, IsSplitWithDefaults) {
  const std::pair<const char*, Url> cases[] = {
      {"wss://h/p", {"h", 443, "/p", true}},
      {"ws://h:8080", {"h", 8080, "/", false}},
      {"https://h:1/", {"h", 1, "/", true}},
      {"http://h/a:9/b", {"h", 80, "/a:9/b", false}},
      {"h:1234/x", {"h", 1234, "/x", false}},
      {"ws://h:abc/", {"h", 0, "/", false}},
      {"127.0.0.1:-1", {"127.0.0.1", -1, "/", false}},
      {"h:4294967376", {"h", INT32_MAX, "/", false}},
      {"", {"", 80, "/", false}},
  };
  for (const auto& [text, url] : cases) EXPECT_TRUE(parseUrl(text) == url) << text;
  EXPECT_TRUE(isSecureUrl("ws://h", "https://proxy"));
  EXPECT_TRUE(isSecureUrl("wss://h", ""));
  EXPECT_FALSE(isSecureUrl("ws://h", "proxy"));
}

TEST(PortRanges, WalksWhatItCanRead) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"2000-2002,3000", {2000, 2001, 2002, 3000}},
      {"5-3", {}},
      {"abc", {0}},
      {"12-", {12}},
      {"-2", {0, 1, 2}},
      {"7-8-100, 9", {7, 8, 9}},
      {"2147483647,1-99999999999,4", {4}},
  };
  for (const auto& [text, expected] : cases) {
    PortRanges ranges(text);
    std::vector<int> ports;
    for (int port = 0; (port = ranges.Next()) != PortRanges::kNoPort;) ports.push_back(port);
    EXPECT_EQ(ports, expected) << text;
    EXPECT_TRUE(ranges.Contains(80)) << "no range is left";
  }
  EXPECT_EQ(PortRanges("").Next(), 0);
  EXPECT_FALSE(PortRanges("1000-2000").Contains(80));
  EXPECT_TRUE(PortRanges("1000-2000").Contains(2000));
  EXPECT_TRUE(PortRanges("1000,0").Contains(80));
}

TEST(PeerAddress, IsParsedAndWrittenBack) {
  const std::array<const char*, 3> cases[] = {
      {"qz+ctx://42", "qz+ctx://42", R"({"type":0})"},
      {"qz+shm://4294967295x", "qz+shm://4294967295", R"({"shm":4294967295,"type":1})"},
      {"qz+ssl://host:8443", "qz+ssl://host:8443", R"({"ip":"host","port":8443,"ssl":true,"type":2})"},
      {":65535abc", "localhost:65535", R"({"ip":"","port":65535,"type":2})"},
      {"wss://h", "wss://h", R"({"type":3,"url":"wss://h"})"},
  };
  for (const auto& [text, url, json] : cases) {
    const auto address = PeerAddress::Parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->GetUrl(), url);
    EXPECT_EQ(jsonOf(*address), json);
  }
  for (const char* text :
       {"", "qz+ctx://", "qz+ctx://x", "qz+ctx://18446744073709551616", "qz+shm://4294967296", "qz+host:80",
        "qz+ssl://host", "host:65536", "host:", "host:-1", "host:+1", "80"}) {
    EXPECT_FALSE(PeerAddress::Parse(text)) << text;
  }
}

TEST(ListenEndpoint, DeclaresItselfAndPrintsAUrlOfItsKind) {
  const std::tuple<ListenEndpoint::Alternatives, const char*, const char*> cases[] = {
      {ContextListen{7}, "qz+ctx://7", R"({"type":0})"},
      {ShmListen{9}, "qz+shm://9", R"({"shm":9,"type":1})"},
      {SocketListen{2097, true}, "qz+ssl://localhost:2097", R"({"port":2097,"ssl":true,"type":2})"},
      {WebSocketListen{8080}, "ws://localhost:8080",
       R"({"noSelfConnect":false,"port":8080,"ssl":false,"type":3,"url":""})"},
      {WebSocketListen{1, true, "wss://front/x", true}, "wss://front/x",
       R"({"noSelfConnect":true,"port":1,"ssl":true,"type":3,"url":"wss://front/x"})"},
  };
  for (const auto& [value, url, json] : cases) {
    const ListenEndpoint endpoint(value);
    EXPECT_EQ(endpoint.GetUrl(), url);
    EXPECT_EQ(jsonOf(endpoint), json);
    EXPECT_EQ(PeerAddress::Parse(url)->GetKind(), endpoint.GetKind());
  }
}

TEST(HypervisorAddress, IsOrderedByPortThenBytesAndNeverByUuid) {
  const auto at = [](const char* host, uint32_t port) { return HypervisorAddress(host, port, NodeUid()); };
  EXPECT_TRUE(at("a", 2000) == at("a", 2000));
  const std::vector ascending{at("B", 1),    at("a", 1),     at("\xC3\xA9", 1),
                              at("z", 1999), at("ab", 2000), at("abc", 2000)};
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_TRUE(ascending[i - 1] < ascending[i]) << i;
    EXPECT_EQ(ascending[i].Compare(ascending[i - 1]), 1) << i;
  }
}

TEST(HypervisorAddress, CarriesItsUuidInJsonOnly) {
  const HypervisorAddress address("host", 80, NodeUid());
  JSON::JIStream json;
  ASSERT_TRUE(json.Parse(jsonOf(address)));
  HypervisorAddress copy;
  EXPECT_TRUE(copy.uuid.IsUndefined());
  copy.Read(json);
  EXPECT_EQ(copy.ToString(), "host:80");
  EXPECT_TRUE(copy.uuid == address.uuid);
  copy.Read(JSON::JIStream());
  EXPECT_TRUE(copy.uuid.IsUndefined());

  BinaryWriter writer;
  ASSERT_EQ(address.Write(writer), kOk);
  const Binary record = Binary::Copy(writer.CreateStdString());
  EXPECT_EQ(record.ToString(), fromHex("50 00 00 00 04 00 00 00") + "host");
  BinaryReader whole(record), cut(record.Extract(0, 11));
  EXPECT_EQ(copy.Read(cut), kFail);
  EXPECT_EQ(copy.Read(whole), kOk);
  EXPECT_TRUE(copy == address && copy.uuid.IsUndefined());
}

}  // namespace
}  // namespace QZ::Testing
