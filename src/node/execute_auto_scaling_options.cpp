#include <fmt/format.h>

#include <utility>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/node/execute_auto_scaling_options.h>

#include "core/json/member_rules.h"
#include "node/launch_template.h"
#include "node/memory_limit.h"

namespace QZ {
namespace {

constexpr std::pair<const char*, ExecutePriority> kPriorities[] = {{"normal", ExecutePriority::kNormal},
                                                                   {"below", ExecutePriority::kBelow},
                                                                   {"idle", ExecutePriority::kIdle}};

constexpr MemoryLimitKeys kSoftLimit{"softMemoryLimitInMB", "softMemoryLimitInPercent"};
constexpr MemoryLimitKeys kHardLimit{"hardMemoryLimitInMB", "hardMemoryLimitInPercent"};

/// Under this key the launcher's members stand among those of its pool.
constexpr std::string_view kInlineExecutableKey = "launcherExecutable";

}  // namespace

/// Reads one launcher object. Of several errors the last one found is kept.
class ExecuteAutoScalingOptions::Reader {
 public:
  Reader(const JSON::JIStream& object, const char* executableKey, std::string& error)
      : object_(object), executableKey_(executableKey), error_(error) {}

  ExecuteAutoScalingOptions Read() {
    error_.clear();
    const std::optional<std::string> unknown = ReadMembers();
    if (error_.empty()) {
      CheckCombinations();
      if (unknown) error_ = "Unknown key: " + *unknown;
    }
    options_.softMemoryLimitInMB_ = kSoftLimit.Read32(object_);
    options_.hardMemoryLimitInMB_ = kHardLimit.Read32(object_);
    return std::move(options_);
  }

 private:
  using Member = JSON::Member;

  /// Returns the name of the member that stopped the walk.
  std::optional<std::string> ReadMembers() {
    using enum JSON::ValueKind;
    const JSON::MemberRule<Reader> rules[] = {
        {executableKey_, kString, [](Reader& r, const Member& m) { r.options_.executable_ = m.Text(); }},
        {"docker", kString, [](Reader& r, const Member& m) { r.ReadDocker(m.Text()); }},
        {"dockerImage", kString, [](Reader& r, const Member& m) { r.options_.dockerImage_ = m.Text(); }},
        {"redirectOutput", kString,
         [](Reader& r, const Member& m) { r.options_.redirectOutput_ = m.Text(); }},
        {"policy", kString, [](Reader& r, const Member& m) { r.ReadPolicy(m.Text()); }},
        {"priority", kString, [](Reader& r, const Member& m) { r.ReadPriority(m.Text()); }},
        {"environment", kObject, [](Reader& r, const Member& m) { r.ReadEnvironment(m.Object()); }},
        {kSoftLimit.megabytes, kNumber},
        {kSoftLimit.percent, kNumber},
        {kHardLimit.megabytes, kNumber},
        {kHardLimit.percent, kNumber},
    };
    for (const Member& member : JSON::listMembers(object_)) {
      if (!JSON::applyRule(member, rules, *this) && executableKey_ != kInlineExecutableKey)
        return member.name;
    }
    return std::nullopt;
  }

  void ReadDocker(std::string executable) {
    options_.executable_ = std::move(executable);
    options_.docker_ = true;
  }

  void ReadPolicy(const std::string& name) {
    if (name == "showWindow") {
      options_.policy_ = ExecutePolicy::kShowWindow;
    } else if (name != "hideWindow") {
      error_ = "Unknown policy: " + name + "\nValid values are: hideWindow, showWindow";
    }
  }

  void ReadPriority(const std::string& name) {
    for (const auto& [known, priority] : kPriorities) {
      if (name == known) return options_.SetExecutePriority(priority);
    }
    error_ = "Unknown priority: " + name + "\nValid values are: normal, below, idle";
  }

  void ReadEnvironment(const JSON::JIStream& variables) {
    for (const Member& variable : JSON::listMembers(variables)) {
      if (variable.kind == JSON::ValueKind::kString)
        options_.AddEnvironmentVariable(variable.name, variable.Text());
    }
  }

  void CheckCombinations() {
    if (options_.executable_.empty()) error_ = fmt::format("The key {} must be set", executableKey_);
    for (const auto& problem : {checkExclusiveKeys(object_, "executable", "docker"),
                                checkExclusiveKeys(object_, "executable", "dockerImage"),
                                kSoftLimit.CheckExclusive(object_), kHardLimit.CheckExclusive(object_),
                                kSoftLimit.CheckRange(object_), kHardLimit.CheckRange(object_)}) {
      if (problem) error_ = *problem;
    }
  }

  const JSON::JIStream& object_;
  std::string_view executableKey_;
  std::string& error_;
  ExecuteAutoScalingOptions options_;
};

ExecuteAutoScalingOptions::ExecuteAutoScalingOptions(std::string executable, ExecutePolicy policy)
    : executable_(std::move(executable)), policy_(policy) {}

ExecuteAutoScalingOptions::ExecuteAutoScalingOptions(StringView executable, StringView redirectOutput,
                                                     const EnvironmentVariables& environment,
                                                     ExecutePolicy policy)
    : executable_(executable), redirectOutput_(redirectOutput), policy_(policy) {
  for (const auto& [name, value] : environment)
    AddEnvironmentVariable(toUtf8String(name), toUtf8String(value));
}

ExecuteAutoScalingOptions ExecuteAutoScalingOptions::Create(StringView executable,
                                                            StringView redirectOutput) {
  return {executable, redirectOutput, {}, ExecutePolicy::kHideWindow};
}

void ExecuteAutoScalingOptions::AddEnvironmentVariable(const std::string& name, const std::string& value) {
  environment_.emplace(name, value);
}

void ExecuteAutoScalingOptions::ApplyModifiers(const std::string& pool, const std::string& identifier,
                                               bool limitToFirstUser, bool limitToFirstTenant,
                                               std::uint32_t estimatedMemoryInMB,
                                               std::uint32_t estimatedGPUMemoryInMB,
                                               const std::string& casUser, const std::string& tenantId,
                                               const std::string& cmdLine) {
  const LaunchValues values{
      pool,    identifier, limitToFirstUser, limitToFirstTenant, estimatedMemoryInMB, estimatedGPUMemoryInMB,
      casUser, tenantId,   cmdLine};
  executable_ = expandCommandLine(executable_, values);
  redirectOutput_ = expandOutputFile(redirectOutput_, values);
}

void ExecuteAutoScalingOptions::Serialize(JSON::JOStream& stream) const {
  JSON::JOStream launcher;
  launcher.Add(docker_ ? "docker" : "executable", executable_);
  if (!dockerImage_.empty()) launcher.Add("dockerImage", dockerImage_);
  if (!redirectOutput_.empty()) launcher.Add("redirectOutput", redirectOutput_);
  if (policy_ == ExecutePolicy::kShowWindow) launcher.Add("policy", "showWindow");
  for (const auto& [name, priority] : kPriorities) {
    if (priority == priority_ && priority != ExecutePriority::kNormal) launcher.Add("priority", name);
  }
  if (softMemoryLimitInMB_ != 0) launcher.Add(kSoftLimit.megabytes, softMemoryLimitInMB_);
  if (hardMemoryLimitInMB_ != 0) launcher.Add(kHardLimit.megabytes, hardMemoryLimitInMB_);
  if (!environment_.empty()) {
    JSON::JOStream variables;
    for (const auto& [name, value] : environment_) variables.Add(name, value);
    launcher.Add("environment", variables);
  }
  stream.Add("launcher", launcher);
}

ExecuteAutoScalingOptions ExecuteAutoScalingOptions::UnSerialize(const JSON::JIStream& object,
                                                                 const char* executableKey,
                                                                 std::string& error) {
  return Reader(object, executableKey, error).Read();
}

}  // namespace QZ
