// Runs the seeds, and the inputs that once found a fault, through their targets.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/locations.h"
#include "support/temp_dir.h"
#include "targets.h"

namespace QZ::Fuzz {
namespace {

class Corpus : public testing::TestWithParam<Target> {};

TEST_P(Corpus, IsHandledSoundly) {
  const std::string folder = Testing::sourcePath("fuzz/corpus/" + std::string(GetParam().name));
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    EXPECT_NO_THROW(GetParam().run(Testing::contentsOf(file.path()))) << file.path();
  }
}

INSTANTIATE_TEST_SUITE_P(, Corpus, testing::ValuesIn(allTargets().begin(), allTargets().end()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace QZ::Fuzz
