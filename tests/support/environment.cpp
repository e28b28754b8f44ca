/*
 * Changes environment variables for the whole process, either for good before the tests or until a
 * scope ends.
 */
#include "support/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/locations.h"

namespace QZ::Testing {
namespace {

void assign(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

bool steersTheLibrary(const std::string& name) {
  return name.starts_with("QZ") || name.starts_with("YRL_QTE_") || name == "MKQTE_PID" ||
         name.ends_with("_proxy") || name.ends_with("_PROXY");
}

}  // namespace

void isolateEnvironment() {
  // The names are copied first, because unsetting a variable changes the very array that the loop
  // walks.
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) {
    if (steersTheLibrary(name)) assign(name, std::nullopt);
  }
  const char* path = std::getenv("PATH");
  assign("PATH", binPath() + ":" + (path ? path : "/usr/bin:/bin"));
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied at once, since the pointer may not survive the change below. A variable that was unset
  // leaves `previous_` empty and is unset again at the end, not set to an empty text.
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  assign(name_, value);
}

ScopedEnv::~ScopedEnv() { assign(name_, previous_); }

}  // namespace QZ::Testing
