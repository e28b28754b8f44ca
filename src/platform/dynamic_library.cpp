#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <link.h>

namespace QZ::Platform {

DynamicLibrary DynamicLibrary::Load(const std::string& file) {
  return DynamicLibrary(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
}

DynamicLibrary DynamicLibrary::FindLoaded(const std::string& file) {
  if (file.empty()) return DynamicLibrary(::dlopen(nullptr, RTLD_NOW));

  // The loader does not know a library by its file name when it was loaded by its path.
  struct Search {
    std::string suffix;
    std::string path;
  } search{"/" + file, file};
  ::dl_iterate_phdr(
      [](dl_phdr_info* module, size_t, void* argument) {
        auto& [suffix, path] = *static_cast<Search*>(argument);
        if (!std::string_view(module->dlpi_name).ends_with(suffix)) return 0;
        path = module->dlpi_name;
        return 1;
      },
      &search);
  return DynamicLibrary(::dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD));
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

void* DynamicLibrary::FindSymbol(const char* name) const {
  return handle_ && name ? ::dlsym(handle_, name) : nullptr;
}

std::string DynamicLibrary::GetPath() const {
  link_map* map = nullptr;
  if (!handle_ || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0) return {};
  return map->l_name;
}

void DynamicLibrary::Pin() const {
  const std::string path = GetPath();
  if (path.empty()) return;
  const DynamicLibrary pinned(::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE));
}

}  // namespace QZ::Platform
