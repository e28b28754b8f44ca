#include <gtest/gtest.h>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "node/criterion_impl.h"

namespace QZ {
namespace {

JSON::JOStream write(const CriterionImpl& criterion) {
  JSON::JOStream message;
  criterion.Serialize(message);
  return message;
}

TEST(Criterion, NewOnesAreNumberedInTurnAndCopiesAreIndependentTwins) {
  const Criterion first;
  const Criterion second = Criterion::NoQueuing();
  EXPECT_EQ(second.GetImpl().GetUniqueId(), first.GetImpl().GetUniqueId() + 1);

  Criterion copy;
  copy = first;
  copy.WithTimeout(3);
  EXPECT_TRUE(copy.GetImpl().HasSameUniqueId(first.GetImpl()));
  EXPECT_EQ(first.GetImpl().GetTimeout(), -1);
  copy.GetImpl().ChangeId();
  EXPECT_LT(second.GetImpl(), copy.GetImpl());
}

TEST(Criterion, TravelsAsTheMembersThatAreSet) {
  const std::pair<Criterion, std::string> cases[] = {
      {Criterion(), R"({"policy":0,"timeout":-1})"},
      {Criterion::Timeout(-5), R"({"policy":0,"timeout":0})"},
      {Criterion::Timeout(0), R"({"policy":0,"timeout":0})"},
      {Criterion::NoQueuing().WithTimeout(-1), R"({"noQueuing":true,"policy":0,"timeout":0})"},
      {Criterion::OnlyMyHypervisor(), R"({"policy":1,"timeout":-1})"},
      {Criterion::NotMyHypervisor().WithoutQueuing(), R"({"noQueuing":true,"policy":2,"timeout":-1})"},
      {Criterion::PreferMyHypervisor().WithTimeout(7), R"({"policy":3,"timeout":7})"},
      {Criterion::NoProcessCreation(), R"({"noProcess":true,"policy":0,"timeout":-1})"},
      {Criterion::Identifier(""), R"({"policy":5,"timeout":-1})"},
      {Criterion::Identifier("a")
           .WithCmdLine("-x")
           .WithEstimatedMemoryInMB(4000000000)
           .WithEstimatedGPUMemoryInMB(2),
       R"({"cmdLine":"-x","estimatedGPUMemoryInMB":2,"estimatedMemoryInMB":4000000000,"name":"a","policy":5,"timeout":-1})"},
  };
  for (const auto& [criterion, expected] : cases) {
    const JSON::JOStream message = write(criterion.GetImpl());
    EXPECT_EQ(JSON::JOStream(message).Delete("uniqueId").ToString(), expected);
    const CriterionImpl received = CriterionImpl::UnSerialize(JSON::JIStream(message));
    EXPECT_TRUE(received.HasSameUniqueId(criterion.GetImpl()));
    EXPECT_EQ(write(received).ToString(), message.ToString());
  }
}

TEST(Criterion, PolicyShiftsWhenHandedToAnotherHypervisor) {
  for (const auto& [before, after] : {std::pair{0, 3}, {1, 2}, {2, 3}, {3, 3}, {5, 5}, {6, 6}}) {
    CriterionImpl criterion{SelectionPolicy(before)};
    EXPECT_EQ(criterion.ShiftPolicyAfterDispatch(), SelectionPolicy(after)) << before;
    EXPECT_EQ(criterion.GetPolicy(), SelectionPolicy(after)) << before;
  }
}

}  // namespace
}  // namespace QZ
