#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace QZ::Platform {

struct SpawnOptions {
  /// A path; nothing is searched.
  std::string program;
  std::vector<std::string> arguments;
  /// The whole environment, as NAME=value.
  std::vector<std::string> environment;
  /// Becomes standard output and error. When invalid, the child shares ours.
  Descriptor output;
  bool newSession = false;
  /// Otherwise that of the calling thread.
  std::optional<int> niceValue;
  /// Membership files of control groups that the child enters, if it may, before the program starts.
  std::vector<std::string> controlGroups;
};

struct Spawned {
  int pid = 0;
  /// A pidfd: readable once the process has ended.
  Descriptor handle;
};

/// Starts a program, at a cost that does not grow with our memory. It reads from the null device, gets no
/// descriptor above 2 and handles every signal the default way. The caller must reap it. When it cannot be
/// started, nothing is left to reap and errno tells why.
std::optional<Spawned> spawn(const SpawnOptions& options);

/// Opens a file for a child's output, appending and creating. Invalid on failure.
Descriptor openOutputFile(const std::string& path);
Descriptor openNullOutput();

/// Our environment, as NAME=value.
std::vector<std::string> currentEnvironment();

}  // namespace QZ::Platform
