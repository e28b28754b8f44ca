/*
 * Looks up environment variables, expands `%NAME%` references in text and reports the process id
 * and host name.
 */
#include <cstdlib>

#include <qz/core/environment.h>

#include "platform/host_identity.h"

namespace QZ {
namespace {

constexpr std::size_t kMaxValueLength = 65'534;

// `getenv` needs a terminated name, which a view does not promise, hence the copy.
const char* findVariable(StringView name) { return std::getenv(name.ToString().c_str()); }

}  // namespace

std::string getEnvAsString(StringView name) {
  const StringView value = findVariable(name);
  // A value over the limit reads as empty instead of being cut short.
  return value.size() <= kMaxValueLength ? value.ToString() : std::string();
}

ZRTUnicodeString getEnv(StringView name) { return ZRTUnicodeString(getEnvAsString(name)); }

bool isEnvSet(StringView name) { return findVariable(name) != nullptr; }

void replaceAllEnvironmentVariables(std::string& text) {
  std::string expanded;
  StringView rest = text;
  for (;;) {
    const std::size_t open = rest.find('%');
    // Without a first '%' the second search is skipped, since `npos + 1` would wrap to 0.
    const std::size_t close = open == rest.npos ? open : rest.find('%', open + 1);
    if (close == rest.npos) break;

    const StringView name = rest.Sub(open + 1, close - open - 1);
    if (name.empty()) {
      // Of "%%" the first is plain text, and the second may open a reference.
      expanded += rest.Sub(0, close);
      rest.RemovePrefix(close);
    } else {
      // An inserted value is not scanned again, so a '%' inside it stays plain text.
      expanded.append(rest.Sub(0, open)).append(getEnvAsString(name));
      rest.RemovePrefix(close + 1);
    }
  }
  // `rest` views `text`, so `text` may be replaced only after the tail, including an unpaired '%',
  // has been appended.
  text = std::move(expanded.append(rest));
}

std::int32_t getPid() { return Platform::processId(); }

std::string getHostname(bool fullyQualified) {
  const std::string name = Platform::hostName();
  // Without a dot, `find` gives `npos` and `substr` keeps the whole name.
  return fullyQualified ? Platform::canonicalHostName(name).value_or(name) : name.substr(0, name.find('.'));
}

}  // namespace QZ
