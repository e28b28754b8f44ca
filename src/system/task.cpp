/*
 * Runs a function with its argument on a thread that the destructor joins, since destroying a
 * joinable std::thread would end the process.
 */
#include <qz/system/task.h>

#include "platform/thread.h"

namespace QZ {

void setThreadName(std::thread& thread, const char* name) {
  if (name) Platform::nameThread(thread, name);
}

TaskImpl::TaskImpl(void (*function)(void*), void* argument) : thread_(function, argument) {}

TaskImpl::~TaskImpl() { Join(); }

void TaskImpl::Join() {
  if (thread_.joinable()) thread_.join();
}

void TaskImpl::SetName(const char* name) { setThreadName(thread_, name); }

}  // namespace QZ
