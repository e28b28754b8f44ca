#pragma once

#include <thread>

#include <qz/core/export.h>

namespace QZ {

/// Gives a thread a name that debuggers and `top` show: the first 15 bytes of the UTF-8 text, in whole
/// characters. A null name, or a refusal by the system, changes nothing.
QZ_API void setThreadName(std::thread& thread, const char* name);

/// The thread behind a Task.
class QZ_API TaskImpl {
 public:
  TaskImpl(const TaskImpl&) = delete;
  TaskImpl& operator=(const TaskImpl&) = delete;

 private:
  friend class Task;

  TaskImpl(void (*function)(void*), void* argument);
  ~TaskImpl();
  void Join();
  void SetName(const char* name);

  std::thread thread_;
};

/// A thread that calls `function(argument)` once and is joined on destruction. Owned by one thread.
class Task {
 public:
  /// Throws std::system_error when no thread can be started.
  Task(void (*function)(void*), void* argument) : impl_(function, argument) {}

  /// Waits for the function to return; later calls do nothing. Throws std::system_error on the task's thread.
  void Join() { impl_.Join(); }
  void SetName(const char* name) { impl_.SetName(name); }

 private:
  TaskImpl impl_;
};

}  // namespace QZ
