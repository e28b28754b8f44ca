/*
 * Lists the targets, which a fuzzing run picks from by name and the replay test runs in full.
 */
#include "targets.h"

#include <stdexcept>
#include <string>

namespace QZ::Fuzz {

std::span<const Target> allTargets() {
  // Static, because the returned span only points to the table.
  static constexpr Target kTargets[] = {
      {"frames", fuzzFrames},
      {"upgrade", fuzzUpgrade},
      {"header_word", fuzzHeaderWord},
      {"json", fuzzJson},
      {"xml", fuzzXml},
      {"typed_blob", fuzzTypedBlob},
      {"settings", fuzzSettings},
      {"log_record", fuzzLogRecord},
      {"store_file", fuzzStoreFile},
      {"store_messages", fuzzStoreMessages},
      {"hypervisor_stranger", fuzzHypervisorAsStranger, true},
      {"hypervisor_peer", fuzzHypervisorAsPeer, true},
      {"node", fuzzNode, true},
  };
  return kTargets;
}

void require(bool kept, const char* promise) {
  // A logic_error passes through handlers for std::runtime_error, such as those that the live
  // targets put around lost connections.
  if (!kept) throw std::logic_error(std::string("broken promise: ") + promise);
}

}  // namespace QZ::Fuzz
