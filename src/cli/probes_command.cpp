#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qz/core/json/escape.h>
#include <qz/core/json/jistream.h>
#include <qz/engine/signaler_data.h>
#include <qz/system/library.h>

#include "cli/commands.h"
#include "cli/target.h"
#include "hypervisor/client/console.h"
#include "node/context_impl.h"
#include "node/library_node.h"

namespace QZ {
namespace {

constexpr int kProbePeriodInMs = 1000;

/// Calls the functions that a probes file names, and sends their values to the hypervisor.
class ProbesNode final : public LibraryNode {
 public:
  ProbesNode() : LibraryNode("qz.local.probes") {}
  ~ProbesNode() override { StopAndJoin(); }

  /// A file that cannot be read has no probes.
  void LoadProbes(const std::string& path) {
    JSON::JIStream file;
    file.ParseFile(path);
    for (const JSON::JIStream& probe : file.ReadObjects("probes")) {
      AddProbe(probe.ReadStdString("name"), probe.ReadStdString("library"), probe.ReadStdString("function"));
    }
  }

  void ReportUntilStopped() {
    while (!IsStopped()) {
      SendProbes();
      stopped_.TimedWait(kProbePeriodInMs);
    }
  }

  void OnHypervisorDisconnect() override { stopped_.Signal(0); }

 private:
  /// True when it has put one JSON value into `value`.
  using ProbeFunction = bool(std::string& value);

  struct Probe {
    std::string name;
    std::unique_ptr<Library> library;
    ProbeFunction* function;
  };

  void AddProbe(std::string name, const std::string& libraryName, const std::string& functionName) {
    std::unique_ptr<Library> library = Library::CreateLibrary(libraryName, /*owned=*/true);
    if (!library) return GetImpl().PublishError("can't load " + libraryName);
    auto* function = library->GetSymbol<ProbeFunction>(functionName.c_str());
    if (!function) return GetImpl().PublishError("can't find " + functionName + " in " + libraryName);
    probes_.push_back({std::move(name), std::move(library), function});
  }

  /// Written by hand, because the JSON writer would escape a probe's string a second time.
  void SendProbes() const {
    std::map<std::string, std::string> values;
    for (const Probe& probe : probes_) {
      if (std::string value; probe.function(value)) values[probe.name] = std::move(value);
    }
    values.erase("_");

    std::string message = R"({"_":"probes")";
    for (const auto& [name, value] : values) message += ",\"" + JSON::Escape(name) + "\":" + value;
    GetImpl().SendToHypervisor(message + '}');
  }

  std::vector<Probe> probes_;
  SignalerData stopped_;
};

}  // namespace

int commandProbes(const HypervisorCommandLine& line) {
  const auto context = std::make_shared<ContextImpl>(getTargetAddress(line));
  context->RegisterErrors(printAnswer);
  ProbesNode node;
  if (failed(node.Start(*context))) return ExitCode::kWrongUse;
  node.LoadProbes(line.GetArg(2));
  node.ReportUntilStopped();
  return ExitCode::kSuccess;
}

}  // namespace QZ
