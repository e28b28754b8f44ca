#pragma once

#include <memory>
#include <string>

#include <qz/core/export.h>

namespace QZ {

namespace Platform {
class DynamicLibrary;
}

/// A dynamic library, loaded by its base name.
class QZ_API Library {
 public:
  /// Looks for name + ".so", then "lib" + name + ".so" (a name that holds ".so" is taken as it is): among the
  /// libraries already loaded, in the folders of PATH, beside the running program, and last by the loader's
  /// own search. The first file found decides. The empty name is the program itself. Null on failure.
  /// With `owned` the library is released with the object; without, it stays loaded for good.
  static std::unique_ptr<Library> CreateLibrary(const char* name, bool owned);
  static std::unique_ptr<Library> CreateLibrary(const std::string& name, bool owned);
  /// Also tells the file that was loaded or last tried, and on failure "error code: " and an errno value.
  static std::unique_ptr<Library> CreateLibrary(const std::string& name, std::string& error,
                                                std::string& path, bool owned);
  ~Library();

  /// An exported function or variable, null when absent: `GetSymbol<int(int)>("twice")`.
  template <typename Symbol>
  Symbol* GetSymbol(const char* name) const {
    return reinterpret_cast<Symbol*>(GetSymbolPtr(name));
  }

 private:
  explicit Library(Platform::DynamicLibrary module);
  void* GetSymbolPtr(const char* name) const;

  std::unique_ptr<Platform::DynamicLibrary> module_;
};

}  // namespace QZ
