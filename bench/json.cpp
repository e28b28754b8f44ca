/*
 * Compares JSON reading and writing with RapidJSON, the growth of the cost with the number of
 * members with that of std::map, and copies and slices of a large Binary with those of a small
 * one. Each pair goes through `race`, which alternates the two sides and returns their medians,
 * and `report` then judges the ratio. For control messages, both libraries must first agree on
 * what they write and read.
 */
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <random>
#include <stdexcept>

#include <qz/core/json/json.h>

#include "bench.h"

namespace QZ::Bench {
namespace {

// Throws in every build type, whereas an assert would vanish with NDEBUG.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

/// The median nanoseconds per call of each piece of work. They take turns, so a busy machine slows both.
template <class Ours, class Theirs>
std::pair<double, double> race(int calls, Ours ours, Theirs theirs) {
  // An odd number gives a true middle: the median of 31 sorted rounds is the one at index 15.
  constexpr int kRounds = 31;
  // Times the whole loop and divides, as one call is too short for the clock: 20,000 calls in 2 ms
  // are 100 ns each. `keep` stops the optimiser from removing work whose result nobody uses.
  const auto nanosecondsOf = [calls](auto& work) {
    return 1e9 / calls * secondsOf([&] {
             for (int i = 0; i < calls; ++i) keep(work());
           });
  };
  std::vector<double> ourTimes;
  std::vector<double> theirTimes;
  for (int round = 0; round < kRounds; ++round) {
    ourTimes.push_back(nanosecondsOf(ours));
    theirTimes.push_back(nanosecondsOf(theirs));
  }
  return {median(ourTimes), median(theirTimes)};
}

struct ControlMessage {
  std::string command = "connect!";
  std::string pool = "render.workers";
  std::string uid = "cm5x2k9qa0001h7zt4f8w1bce";
  std::string host = "node-17.cluster.example";
  // Above 4,294,967,295, so it does not fit into 32 bits and both libraries have to handle a wider
  // number.
  std::uint64_t clientId = 4'294'967'338;
  int port = 40'123;
  int request = 90'210;
  bool shared = true;

  /// In the order a caller would think of them, which is not the order of their names.
  Message Write() const {
    JSON::JOStream out;
    out.Add("_", command).Add("pool", pool).Add("uuid", uid).Add("hostname", host);
    out.Add("port", port).Add("clientId", clientId).Add("requestId", request).Add("shm", shared);
    return out.ToMessage();
  }

  // RapidJSON's writer emits keys in the order of the calls, so they are sorted by hand here.
  // `compareControlMessages` demands the same text as from `Write`, so a member added to one must
  // be added to the other, at its sorted place; "_" sorts before the lower-case letters.
  rapidjson::StringBuffer WriteWithRapidJson() const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer out(buffer);
    const auto string = [&](const std::string& text) {
      out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    };
    out.StartObject();
    out.Key("_"), string(command);
    out.Key("clientId"), out.Uint64(clientId);
    out.Key("hostname"), string(host);
    out.Key("pool"), string(pool);
    out.Key("port"), out.Int(port);
    out.Key("requestId"), out.Int(request);
    out.Key("shm"), out.Bool(shared);
    out.Key("uuid"), string(uid);
    out.EndObject();
    return buffer;
  }
};

void compareControlMessages() {
  constexpr int kCalls = 20'000;
  const ControlMessage message;
  const std::string text = message.Write().ToString();
  const std::string size = std::to_string(text.size()) + " bytes, 8 members";
  // Compares byte for byte, so the order of members and the form of numbers count as well.
  require(text == message.WriteWithRapidJson().GetString(), "the writers disagree");

  const auto parse = [&] {
    JSON::JIStream in;
    in.Parse(text);
    // The sum depends on all three members, so none of the reads can be dropped: 8 + 14 +
    // 4,294,967,338 = 4,294,967,360 on both sides.
    return in.ReadStringView("_").size() + in.ReadStringView("pool").size() + in.ReadUint64("clientId");
  };
  const auto parseWithRapidJson = [&] {
    rapidjson::Document in;
    in.Parse(text.c_str());
    return in["_"].GetStringLength() + in["pool"].GetStringLength() + in["clientId"].GetUint64();
  };
  require(parse() == parseWithRapidJson(), "the readers disagree");

  const auto [read, theirRead] = race(kCalls, parse, parseWithRapidJson);
  report({"parse a message, read 3", "ns", read, "RapidJSON DOM", theirRead, atMost(1), size});
  const auto [write, theirWrite] = race(
      kCalls, [&] { return message.Write(); }, [&] { return message.WriteWithRapidJson(); });
  report({"write a message", "ns", write, "RapidJSON writer", theirWrite, atMost(1.5), size});
}

std::vector<std::string> shuffledNames(std::size_t count) {
  std::vector<std::string> names;
  while (names.size() < count) names.push_back("member" + std::to_string(names.size()));
  // The fixed seed gives the same order in every run, and the shuffle keeps either side from
  // profiting from sorted input.
  std::shuffle(names.begin(), names.end(), std::mt19937(1));
  return names;
}

int writeParseAndRead(const std::vector<std::string>& names) {
  JSON::JOStream out;
  for (const std::string& name : names) out.Add(name, 1);
  const JSON::JIStream in(out);
  int sum = 0;
  for (const std::string& name : names) sum += in.ReadInt32(name);
  // Every member has the value 1, so 1,000 names must add up to 1,000.
  require(sum == std::ssize(names), "members were lost");
  return sum;
}

int fillAndReadMap(const std::vector<std::string>& names) {
  std::map<std::string, int> map;
  for (const std::string& name : names) map[name] = 1;
  int sum = 0;
  for (const std::string& name : names) sum += map.at(name);
  return sum;
}

/// Caches make anything grow faster than its formula, so the yardstick is a structure known to be n log n.
/// Quadratic work would grow 2,500 times.
void compareGrowth() {
  const auto timesWith = [](std::size_t count) {
    const auto names = shuffledNames(count);
    // One call per round is enough, as it already handles every name. The names are made
    // beforehand and are not timed.
    return race(
        1, [&] { return writeParseAndRead(names); }, [&] { return fillAndReadMap(names); });
  };
  const auto [few, fewInMap] = timesWith(1000);
  const auto [many, manyInMap] = timesWith(50'000);
  // Judges a ratio of growths: if ours takes 60 times as long and the map 50 times, the result is
  // 1.2 and meets the bound of 1.5.
  report({"from 1,000 to 50,000 members", "times", many / few, "std::map", manyInMap / fewInMap, atMost(1.5),
          "write, parse and read all"});
}

// The small Binary is the yardstick. If copies and slices share the bytes, the size does not
// matter and the ratio stays near 1; copying 64 MiB would push it far beyond the bound.
void compareSharing() {
  const Binary large = Binary::Copy(std::string(64 << 20, 'x'));
  const Binary small = Binary::Copy(std::string(64, 'x'));
  // The parameter is taken by value, so that the copy is part of the timed work.
  const auto copyAndSlice = [](Binary copy) { return copy.Extract(1, copy.GetSize() - 2); };
  const auto [ofLarge, ofSmall] = race(
      20'000, [&] { return copyAndSlice(large); }, [&] { return copyAndSlice(small); });
  report({"copy and slice 64 MiB", "ns", ofLarge, "64 bytes", ofSmall, atMost(1.5)});
}

}  // namespace

QZ_BENCH_GROUP(json) {
  compareControlMessages();
  compareGrowth();
  compareSharing();
}

}  // namespace QZ::Bench
