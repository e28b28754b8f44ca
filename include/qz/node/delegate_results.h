#pragma once

#include <qz/core/export.h>
#include <qz/engine/channel.h>
#include <qz/engine/results.h>

namespace QZ {

class Node;

/// Relays the answers of a third node to this node's own requester, whose request stays open until the
/// delegated one is over:
///
///     ResultCode OnText(const StringView& text, Channel& channel) override {
///       return Multiplexer(new DelegateResults(*this, channel)).SendText(specialist_, text);
///     }
class QZ_API DelegateResults : public Results {
 public:
  DelegateResults(Node& node, Channel& requester);

  ResultCode OnBinary(const Binary& answer, Channel& channel) override;
  ResultCode OnText(const StringView& answer, Channel& channel) override;

 private:
  Channel requester_;
};

}  // namespace QZ
