#pragma once

#include <string>
#include <utility>

namespace QZ::Platform {

/// One reference on a shared library, dropped on destruction.
class DynamicLibrary {
 public:
  /// Loads a path, or a file name such as "libssl.so.3" by the loader's own search. Invalid on failure.
  static DynamicLibrary Load(const std::string& file);
  /// The library of that name if the process has it already; the program itself for an empty name.
  static DynamicLibrary FindLoaded(const std::string& file);

  DynamicLibrary() = default;
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~DynamicLibrary();

  explicit operator bool() const { return handle_ != nullptr; }

  /// The address of an exported symbol, null when it is absent or the library is invalid.
  void* FindSymbol(const char* name) const;

  /// Points `function` at the symbol; false when it is absent.
  template <typename Function>
  bool Bind(Function*& function, const char* name) const {
    function = reinterpret_cast<Function*>(FindSymbol(name));
    return function != nullptr;
  }

  /// The file that was loaded.
  std::string GetPath() const;

  /// Keeps the library loaded until the process ends, whatever happens to this object.
  void Pin() const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
};

}  // namespace QZ::Platform
