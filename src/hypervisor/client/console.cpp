#include "hypervisor/client/console.h"

#include <cstdio>

#include "core/printable.h"

namespace QZ {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printLine(std::string_view line) { print(std::string(line) + '\n'); }

void printErrorLine(std::string_view line) {
  const std::string text = std::string(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void printAnswer(const StringView& prefix, const StringView& message) {
  // Errors echo what peers sent, and each must reach the console as one line of our own.
  printLine(prefix.ToString().append(printable(message)));
}

bool redirectOutput(const std::string& path) {
  // A failed freopen closes the stream, so the file is tried first.
  std::FILE* trial = std::fopen(path.c_str(), "a");
  if (!trial) {
    printLine("ERROR: Impossible to redirect the output to " + path);
    return false;
  }
  std::fclose(trial);
  if (!std::freopen(path.c_str(), "a", stdout) || !std::freopen(path.c_str(), "a", stderr)) return false;
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}

void silenceOutput() { [[maybe_unused]] std::FILE* reopened = std::freopen("/dev/null", "w", stdout); }

}  // namespace QZ
