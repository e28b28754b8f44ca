#include "log/event_library_log_context.h"

#include <qz/system/library.h>

namespace QZ {
namespace {

template <class Signature>
void bindSlot(std::function<Signature>& slot, Library& library, const char* symbol) {
  // A null function pointer leaves the slot empty.
  slot = library.GetSymbol<Signature>(symbol);
}

}  // namespace

EventLibraryLogContext::EventLibraryLogContext(const char* libraryName)
    : library_(Library::CreateLibrary(libraryName, /*owned=*/true)) {
  if (!library_) return;
#define QZ_BIND_EVENT(function, ...) bindSlot(function, *library_, #function);
  QZ_EVENTS(QZ_BIND_EVENT)
#undef QZ_BIND_EVENT
}

EventLibraryLogContext::~EventLibraryLogContext() = default;

}  // namespace QZ
