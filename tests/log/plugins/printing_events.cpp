// An event library that takes three events and prints them.

#include <cstdio>

#pragma GCC visibility push(default)
extern "C" {

void qzError(const char* message) { std::printf("qzError %s\n", message); }

void vktProfiler(const char* type, const char* object, const char* file, double elapsed, int rc) {
  std::printf("vktProfiler %s %s %s %g %d\n", type, object, file, elapsed, rc);
}

void vktQueuingUserExit(const char* jobs, unsigned long long size, int rc, const char* reason) {
  std::printf("vktQueuingUserExit ");
  std::fwrite(jobs, 1, size, stdout);
  std::printf(" %d %s\n", rc, reason);
}
}
#pragma GCC visibility pop
