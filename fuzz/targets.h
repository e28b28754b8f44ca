#pragma once

#include <span>
#include <string_view>

// Each target feeds one input to a part of the system, and throws when that part breaks a promise. Crashes,
// leaks and hangs are left to the sanitizers and the time limit.

namespace QZ::Fuzz {

struct Target {
  /// Also the folder of its inputs in corpus/.
  std::string_view name;
  void (*run)(std::string_view input);
  /// Its inputs are scripts: see script.h.
  bool scripted = false;
};

std::span<const Target> allTargets();

/// Throws unless the promise is `kept`.
void require(bool kept, const char* promise);

void fuzzFrames(std::string_view input);
void fuzzUpgrade(std::string_view input);
void fuzzHeaderWord(std::string_view input);
void fuzzJson(std::string_view input);
void fuzzXml(std::string_view input);
void fuzzTypedBlob(std::string_view input);
void fuzzSettings(std::string_view input);
void fuzzLogRecord(std::string_view input);
void fuzzStoreFile(std::string_view input);
void fuzzStoreMessages(std::string_view input);
void fuzzHypervisorAsStranger(std::string_view input);
void fuzzHypervisorAsPeer(std::string_view input);
void fuzzNode(std::string_view input);

}  // namespace QZ::Fuzz
