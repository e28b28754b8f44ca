#pragma once

#include <string_view>
#include <thread>

namespace QZ::Platform {

/// Names a thread for debuggers and `top`. The name is cut to 15 bytes, at a UTF-8 character boundary.
void nameThread(std::thread& thread, std::string_view name);
/// The same with a suffix that is kept whole: the name is cut to leave room for it.
void nameThread(std::thread& thread, std::string_view name, std::string_view suffix);
void nameCurrentThread(std::string_view name);

/// The kernel's id of the calling thread.
int currentThreadId();
/// The processor that runs the calling thread at this moment.
int currentProcessor();

}  // namespace QZ::Platform
