#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/node/execute_options.h>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// How the hypervisor launches the processes of a pool: the "launcher" of the settings.
///
/// The command line and the output file are templates. Both may hold `%VARIABLE%`, `<QZ_OPTIONS>`,
/// `<QZ_POOL>`, `<QZ_IDENTIFIER>`, `<QZ_CASUSER>` and `<QZ_TENANT_ID>`; the command line also
/// `<QZ_ESTIMATED_MEMORY>`, `<QZ_ESTIMATED_GPU_MEMORY>` and `<QZ_CMD_LINE>`; the output file also
/// `<QZ_DATE>`.
class QZ_API ExecuteAutoScalingOptions {
 public:
  ExecuteAutoScalingOptions() = default;
  ExecuteAutoScalingOptions(std::string executable, ExecutePolicy policy);
  ExecuteAutoScalingOptions(StringView executable, StringView redirectOutput,
                            const EnvironmentVariables& environment, ExecutePolicy policy);
  static ExecuteAutoScalingOptions Create(StringView executable, StringView redirectOutput = {});

  /// Adds a variable to the launched process's environment; one that was already added keeps its value.
  void AddEnvironmentVariable(const std::string& name, const std::string& value);
  void SetExecutePriority(ExecutePriority priority) { priority_ = priority; }

  /// Fills in both templates, in place.
  ///
  /// The values may come from strangers. Each reaches the program unchanged inside one argument (only
  /// `cmdLine` may give several), none is expanded again, and the identifier, user and tenant cannot lead
  /// the output file or the program's path out of the template's directory.
  void ApplyModifiers(const std::string& pool, const std::string& identifier, bool limitToFirstUser,
                      bool limitToFirstTenant, std::uint32_t estimatedMemoryInMB,
                      std::uint32_t estimatedGPUMemoryInMB, const std::string& casUser,
                      const std::string& tenantId, const std::string& cmdLine);

  /// Adds the member "launcher", which `UnSerialize` reads back.
  void Serialize(JSON::JOStream& stream) const;
  /// Reads a launcher whose command line stands under `executableKey`. With the key "launcherExecutable" the
  /// object may hold other members too. `error` is empty on success.
  static ExecuteAutoScalingOptions UnSerialize(const JSON::JIStream& object, const char* executableKey,
                                               std::string& error);

  const std::string& GetExecutable() const { return executable_; }
  const std::string& GetRedirectOutput() const { return redirectOutput_; }
  const std::map<std::string, std::string>& GetEnvironment() const { return environment_; }
  ExecutePolicy GetPolicy() const { return policy_; }
  ExecutePriority GetPriority() const { return priority_; }
  /// The limits of one process; 0 means none.
  std::uint32_t GetSoftMemoryLimitInMB() const { return softMemoryLimitInMB_; }
  std::uint32_t GetHardMemoryLimitInMB() const { return hardMemoryLimitInMB_; }
  /// Whether the executable runs in a container, and the image of that container.
  bool IsDocker() const { return docker_; }
  const std::string& GetDockerImage() const { return dockerImage_; }

 private:
  class Reader;

  std::string executable_;
  std::string redirectOutput_;
  std::map<std::string, std::string> environment_;
  ExecutePolicy policy_ = ExecutePolicy::kHideWindow;
  ExecutePriority priority_ = ExecutePriority::kNormal;
  std::uint32_t softMemoryLimitInMB_ = 0;
  std::uint32_t hardMemoryLimitInMB_ = 0;
  std::string dockerImage_;
  bool docker_ = false;
};

}  // namespace QZ
