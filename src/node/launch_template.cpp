#include "node/launch_template.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <qz/core/environment.h>

#include "core/time_format.h"
#include "system/command_line.h"

namespace QZ {
namespace {

/// Cannot occur in an argument or a path, so it can stand for a value while a command line is split.
constexpr char kMarker = '\0';

std::string withoutMarkers(std::string_view value) {
  std::string text(value);
  std::ranges::replace(text, kMarker, '_');
  return text;
}

/// A text that stays within one component of a path.
std::string asPathComponent(std::string_view value) {
  if (value.find_first_not_of('.') == std::string_view::npos) return std::string(value.size(), '_');
  std::string text = withoutMarkers(value);
  std::ranges::replace(text, '/', '_');
  return text;
}

/// The value of a placeholder that the requester controls, if `name` is one.
std::optional<std::string_view> requesterValue(std::string_view name, const LaunchValues& values) {
  if (name == "<QZ_IDENTIFIER>") return values.identifier;
  if (name == "<QZ_CASUSER>") return values.casUser;
  if (name == "<QZ_TENANT_ID>") return values.tenantId;
  return std::nullopt;
}

/// Feeds a template to `out` in one pass, so that nothing inserted is ever read as part of the template.
template <class Output>
void expand(std::string_view pattern, Output& out) {
  while (!pattern.empty()) {
    const char closing = pattern.front() == '%' ? '%' : pattern.front() == '<' ? '>' : '\0';
    const std::size_t end = closing ? pattern.find(closing, 1) : std::string_view::npos;
    std::size_t used = end + 1;
    if (closing == '%' && end != std::string_view::npos && end > 1) {
      out.AddText(getEnvAsString(pattern.substr(1, end - 1)));
    } else if (closing != '>' || end == std::string_view::npos ||
               !out.AddPlaceholder(pattern.substr(0, used))) {
      used = 1;
      out.AddText(pattern.substr(0, used));
    }
    pattern.remove_prefix(used);
  }
}

/// Holds the values aside until the template's own text has been split into arguments.
class CommandLineOutput {
 public:
  explicit CommandLineOutput(const LaunchValues& values) : values_(values) {}

  void AddText(std::string_view text) { skeleton_ += withoutMarkers(text); }

  bool AddPlaceholder(std::string_view name) {
    if (const auto value = requesterValue(name, values_)) {
      AddValue(*value, asPathComponent(*value));
    } else if (name == "<QZ_POOL>") {
      AddValue(values_.pool, values_.pool);
    } else if (name == "<QZ_ESTIMATED_MEMORY>") {
      AddText(std::to_string(values_.estimatedMemoryInMB));
    } else if (name == "<QZ_ESTIMATED_GPU_MEMORY>") {
      AddText(std::to_string(values_.estimatedGPUMemoryInMB));
    } else if (name == "<QZ_CMD_LINE>") {
      AddWords(splitCommandLine(withoutMarkers(values_.cmdLine)));
    } else if (name == "<QZ_OPTIONS>") {
      expand(OptionsTemplate(), *this);
    } else {
      return false;
    }
    return true;
  }

  std::string Finish() const {
    std::vector<std::string> arguments;
    auto next = held_.begin();
    for (const std::string& word : splitCommandLine(skeleton_)) {
      const bool isProgram = arguments.empty();
      std::string& argument = arguments.emplace_back();
      for (const char character : word) {
        if (character != kMarker) {
          argument += character;
          continue;
        }
        argument += isProgram ? next->inProgramPath : next->inArgument;
        ++next;
      }
    }
    return joinCommandLine(arguments);
  }

 private:
  struct HeldValue {
    std::string inArgument;
    std::string inProgramPath;
  };

  void AddValue(std::string_view inArgument, std::string_view inProgramPath) {
    skeleton_ += kMarker;
    held_.push_back({withoutMarkers(inArgument), withoutMarkers(inProgramPath)});
  }

  /// The blanks between the words belong to the template: within its quotes they separate nothing.
  void AddWords(const std::vector<std::string>& words) {
    if (words.empty()) AddValue({}, {});
    for (const std::string& word : words) {
      if (&word != &words.front()) AddText(" ");
      AddValue(word, word);
    }
  }

  std::string OptionsTemplate() const {
    std::string options = "-p <QZ_POOL>";
    if (!values_.identifier.empty()) options += " -id <QZ_IDENTIFIER>";
    if (values_.limitToFirstUser) {
      options += " -lfu";
    } else if (values_.limitToFirstTenant) {
      options += " -lft";
    }
    if (values_.estimatedMemoryInMB != 0) options += " --estimatedMemoryInMB <QZ_ESTIMATED_MEMORY>";
    if (values_.estimatedGPUMemoryInMB != 0) options += " --estimatedGPUMemoryInMB <QZ_ESTIMATED_GPU_MEMORY>";
    return options;
  }

  const LaunchValues& values_;
  std::string skeleton_;
  std::vector<HeldValue> held_;
};

/// The local time and a serial number, so that launches within one second get files of their own.
std::string nextDateStamp() {
  static std::atomic<std::uint64_t> launches{0};
  return fmt::format("{}{}",
                     formatTime(std::chrono::system_clock::now(), TimeZone::kLocal, 0, "%Y-%m-%d-%H%M%S-"),
                     ++launches);
}

class FileNameOutput {
 public:
  explicit FileNameOutput(const LaunchValues& values) : values_(values) {}

  void AddText(std::string_view text) { path_ += text; }

  bool AddPlaceholder(std::string_view name) {
    if (const auto value = requesterValue(name, values_)) {
      path_ += asPathComponent(*value);
    } else if (name == "<QZ_POOL>") {
      path_ += values_.pool;
    } else if (name == "<QZ_OPTIONS>") {
      expand(values_.identifier.empty() ? "<QZ_POOL>" : "<QZ_POOL>_<QZ_IDENTIFIER>", *this);
    } else if (name == "<QZ_DATE>") {
      if (date_.empty()) date_ = nextDateStamp();
      path_ += date_;
    } else {
      return false;
    }
    return true;
  }

  const std::string& Finish() const { return path_; }

 private:
  const LaunchValues& values_;
  std::string path_;
  std::string date_;
};

}  // namespace

std::string expandCommandLine(std::string_view pattern, const LaunchValues& values) {
  CommandLineOutput out(values);
  expand(pattern, out);
  return out.Finish();
}

std::string expandOutputFile(std::string_view pattern, const LaunchValues& values) {
  FileNameOutput out(values);
  expand(pattern, out);
  return out.Finish();
}

}  // namespace QZ
