/*
 * Exports three C-linkage functions that each change a string; `abstain` alone returns false after
 * doing so.
 */
#include <string>

#define PROBE extern "C" [[gnu::visibility("default")]] bool

PROBE countCalls(std::string& value) {
  static int calls = 0;
  value += std::to_string(++calls);
  return true;
}

PROBE quote(std::string& value) {
  value = R"("say \"hi\"")";
  return true;
}

PROBE abstain(std::string& value) {
  value = "not JSON";
  return false;
}
