// An event library that prints the events of a grid's links.

#include <cstdio>

#pragma GCC visibility push(default)
extern "C" {

void qzHypervisorInfoRemove(const char* message) {
  std::puts(message);
  std::fflush(stdout);
}

void qzHypervisorLinkRepairRequest(const char*, unsigned, const char* host, unsigned port, const char*) {
  std::printf("Repairing %s:%u\n", host, port);
  std::fflush(stdout);
}
}
#pragma GCC visibility pop
