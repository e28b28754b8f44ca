// libFuzzer's entry points. `qz_fuzz --target=NAME` takes libFuzzer's own options and folders after that.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "script.h"
#include "support/environment.h"
#include "targets.h"

namespace {

// Set by LLVMFuzzerInitialize, which exits when no name matches, so the functions below use it
// without a null check.
const QZ::Fuzz::Target* target = nullptr;

std::string_view textOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

extern "C" {

size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

int LLVMFuzzerInitialize(int* argc, char*** argv) {
  QZ::Testing::isolateEnvironment();
  for (const QZ::Fuzz::Target& each : QZ::Fuzz::allTargets()) {
    if (*argc > 1 && (*argv)[1] == "--target=" + std::string(each.name)) target = &each;
  }
  if (target != nullptr) return 0;
  std::fputs("usage: qz_fuzz --target=NAME ..., where NAME is a folder of fuzz/corpus\n", stderr);
  std::exit(EXIT_FAILURE);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A broken promise leaves here as an uncaught exception, which ends the process and so marks the
  // input as a failure.
  target->run(textOf(data, size));
  return 0;
}

size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed) {
  std::minstd_rand random(seed);
  // About one in four scripts still gets plain byte changes, which may break the line format too.
  if (!target->scripted || random() % 4 == 0) return LLVMFuzzerMutate(data, size, maxSize);
  // The mutated script is a string of its own, so the buffer it was read from can be overwritten.
  // What exceeds maxSize is cut off.
  return QZ::Fuzz::mutateScript(textOf(data, size), random).copy(reinterpret_cast<char*>(data), maxSize);
}
}
