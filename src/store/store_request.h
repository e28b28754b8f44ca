#pragma once

#include <deque>

#include <qz/engine/channel.h>

#include "store/store_reader.h"
#include "store/store_writer.h"

namespace QZ {

/// A message that a master will handle later. Its sender waits for as long as the channel is kept.
struct HeldMessage {
  Binary bytes;
  Channel channel;
};
using HeldMessages = std::deque<HeldMessage>;

/// A message that a master is handling.
struct StoreRequest {
  ResultCode Answer(StoreWriter& answer) const {
    const std::optional<Binary> built = answer.Finish();
    return built ? channel.AnswerBinary(*built) : kOutOfMemory;
  }

  const Binary& bytes;
  const Channel& channel;
  /// Stands after the opcode.
  StoreReader& in;
};

}  // namespace QZ
