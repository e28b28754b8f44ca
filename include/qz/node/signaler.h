#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/engine/results.h>
#include <qz/engine/signaler_data.h>

namespace QZ {

class Node;

/// Passes answers to a node's own handlers, and signals `done` with 0 when it is destroyed. Hand it to a
/// `Multiplexer`, send, let the multiplexer go, and wait on `done` for the end of all the requests.
class QZ_API Signaler : public Results {
 public:
  /// `done` may be null when nobody waits.
  Signaler(Node& node, std::shared_ptr<SignalerData> done);
  ~Signaler() override;

  ResultCode OnBinary(const Binary& answer, Channel& channel) override;
  ResultCode OnText(const StringView& answer, Channel& channel) override;

 private:
  Node& node_;
  std::shared_ptr<SignalerData> done_;
};

}  // namespace QZ
