/*
 * Names threads within the 15 bytes that Linux allows and asks the kernel for the caller's id and
 * processor; each way of naming ends in setName, which does the last cut.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace QZ::Platform {
namespace {

constexpr size_t kMaxThreadName = 15;

bool continuesCharacter(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Steps back while the first byte left out continues a character: "abcé" has five bytes, so a
// limit of 4 falls inside the "é" and leaves "abc".
std::string_view cut(std::string_view name, size_t limit) {
  size_t length = std::min(name.size(), limit);
  while (length > 0 && length < name.size() && continuesCharacter(name[length])) --length;
  return name.substr(0, length);
}

void setName(pthread_t thread, std::string_view name) {
  ::pthread_setname_np(thread, std::string(cut(name, kMaxThreadName)).c_str());
}

}  // namespace

void nameThread(std::thread& thread, std::string_view name) {
  if (thread.joinable()) setName(thread.native_handle(), name);
}

void nameThread(std::thread& thread, std::string_view name, std::string_view suffix) {
  // A suffix of 15 bytes or more leaves no room; without the inner min the unsigned difference
  // would wrap.
  const size_t room = kMaxThreadName - std::min(suffix.size(), kMaxThreadName);
  nameThread(thread, std::string(cut(name, room)) + std::string(suffix));
}

void nameCurrentThread(std::string_view name) { setName(::pthread_self(), name); }

int currentThreadId() { return ::gettid(); }

int currentProcessor() { return std::max(::sched_getcpu(), 0); }

}  // namespace QZ::Platform
