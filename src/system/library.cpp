#include <system_error>
#include <vector>

#include <qz/core/environment.h>
#include <qz/system/files.h>
#include <qz/system/library.h>
#include <qz/system/paths.h>

#include "platform/dynamic_library.h"
#include "platform/process.h"

namespace QZ {
namespace {

using Platform::DynamicLibrary;

std::vector<std::string> fileNamesFor(const std::string& name) {
  if (name.empty() || name.find(".so") != name.npos) return {name};
  return {name + ".so", "lib" + name + ".so"};
}

/// Empty when no folder holds any of the files.
std::string findFile(const std::vector<std::string>& fileNames) {
  std::vector<std::string> folders;
  for (const StringView folder : Paths(getEnvAsString("PATH"), ':')) folders.push_back(folder.ToString());
  folders.push_back(Platform::ownProgramFolder());

  for (const std::string& folder : folders) {
    for (const std::string& fileName : fileNames) {
      std::string candidate = std::string(folder).append("/").append(fileName);
      if (fileExist(candidate.c_str())) return candidate;
    }
  }
  return {};
}

/// Leaves in `tried` the last file that it tried to load.
DynamicLibrary findAndLoad(const std::string& name, std::string& tried) {
  const std::vector<std::string> fileNames = fileNamesFor(name);
  for (const std::string& fileName : fileNames) {
    if (DynamicLibrary module = DynamicLibrary::FindLoaded(fileName)) return module;
  }

  tried = findFile(fileNames);
  if (!tried.empty()) return DynamicLibrary::Load(tried);

  for (const std::string& fileName : fileNames) {
    tried = fileName;
    if (DynamicLibrary module = DynamicLibrary::Load(fileName)) return module;
  }
  return {};
}

}  // namespace

std::unique_ptr<Library> Library::CreateLibrary(const char* name, bool owned) {
  return CreateLibrary(std::string(name ? name : ""), owned);
}

std::unique_ptr<Library> Library::CreateLibrary(const std::string& name, bool owned) {
  std::string error;
  std::string path;
  return CreateLibrary(name, error, path, owned);
}

std::unique_ptr<Library> Library::CreateLibrary(const std::string& name, std::string& error,
                                                std::string& path, bool owned) {
  DynamicLibrary module = findAndLoad(name, path);
  if (!module) {
    // The loader explains itself only in words.
    const std::errc code =
        fileExist(path.c_str()) ? std::errc::executable_format_error : std::errc::no_such_file_or_directory;
    error = "error code: " + std::to_string(static_cast<int>(code));
    return nullptr;
  }
  error.clear();
  path = name.empty() ? Platform::programOf(Platform::ownPid()).value_or("") : module.GetPath();
  if (!owned) module.Pin();
  return std::unique_ptr<Library>(new Library(std::move(module)));
}

Library::Library(DynamicLibrary module) : module_(std::make_unique<DynamicLibrary>(std::move(module))) {}

Library::~Library() = default;

void* Library::GetSymbolPtr(const char* name) const { return module_->FindSymbol(name); }

}  // namespace QZ
