#pragma once

#include <memory>

#include "log/log_context_impl.h"

namespace QZ {

class Library;

/// Hands each event to the function of the same name in a shared library. Events without such a function,
/// and all events when the library cannot be loaded, are dropped silently.
class EventLibraryLogContext : public LogContextImpl {
 public:
  explicit EventLibraryLogContext(const char* libraryName);
  ~EventLibraryLogContext() override;

 private:
  std::unique_ptr<Library> library_;
};

}  // namespace QZ
