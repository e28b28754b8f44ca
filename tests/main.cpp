/*
 * Plays a child role if asked, before isolating the environment; otherwise runs all tests.
 */
#include <gmock/gmock.h>

#include "support/child_process.h"
#include "support/environment.h"

int main(int argc, char** argv) {
  if (auto exitCode = QZ::Testing::runRoleIfAsked(argc, argv)) return *exitCode;

  QZ::Testing::isolateEnvironment();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
