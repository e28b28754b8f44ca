#include "hypervisor/settings/settings_document.h"

namespace QZ {

std::string SettingsDocument::Blank() { return R"({"hypervisorSettingsVersion":2})"; }

JSON::JIStream SettingsDocument::Parse() const {
  JSON::JIStream document;
  document.Parse(StringView(text_), true);
  return document;
}

}  // namespace QZ
