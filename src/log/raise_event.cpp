#include "log/raise_event.h"

#include <qz/core/json/jostream.h>

#include "transport/hypervisor_address.h"

namespace QZ::Log {

EventText toArgument(OneLine message) {
  EventText line{std::string(message.text)};
  FlattenMessage(line.text);
  return line;
}

EventText toArgument(Tags tags) { return {tags ? tags->ToString() : std::string()}; }

EventText toArgument(const HypervisorAddress& address) { return {address.ToString()}; }

}  // namespace QZ::Log
