#pragma once

#include <string>
#include <utility>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

namespace QZ {

/// The JSON text that a hypervisor shows as its settings: the settings file as it was read, or the values
/// set so far in the form of a version-2 file. While the text is empty, edits do nothing.
class SettingsDocument {
 public:
  /// A version-2 document without any setting.
  static std::string Blank();

  const std::string& GetText() const { return text_; }
  /// Replaces the text and returns the former one.
  std::string Exchange(std::string text) { return std::exchange(text_, std::move(text)); }

  /// The file that the settings came from; empty once an edit has made them differ from it.
  const std::string& GetFilePath() const { return filePath_; }
  void SetFilePath(std::string path) { filePath_ = std::move(path); }

  /// A copy of a section, empty when there is none.
  JSON::JIStream GetSection(StringView section) const { return Parse().ReadObject(section); }

  /// Sets a top-level member.
  template <class Value>
  void Set(StringView key, const Value& value) {
    if (text_.empty()) return;
    JSON::JOStream document(Parse());
    document.Add(key, value);
    text_ = document.ToString();
    filePath_.clear();
  }

  /// Sets a member of a section.
  template <class Value>
  void Set(StringView section, StringView key, const Value& value) {
    if (text_.empty()) return;
    JSON::JOStream members(GetSection(section));
    members.Add(key, value);
    Set(section, members);
  }

 private:
  JSON::JIStream Parse() const;

  std::string text_ = Blank();
  std::string filePath_;
};

}  // namespace QZ
