#pragma once

#include <cstdint>
#include <string>

#include <qz/core/export.h>
#include <qz/core/node_uid.h>
#include <qz/core/string_view.h>

namespace QZ {

class Criterion;

/// Names a channel between two nodes, whatever carries it: the node that opened it and a number that tells
/// that node's channels apart. The text form is the initiator's 25 characters, "/" and the number.
class QZ_API ChannelUid {
 public:
  /// Tag: draw a number that no other channel or criterion of this process has.
  struct generate {};

  /// Equal to a default-constructed uid; its text is empty.
  static const ChannelUid undefined;

  ChannelUid() = default;
  ChannelUid(const NodeUid& initiator, const Criterion& criterion);
  ChannelUid(const NodeUid& initiator, generate);
  /// Parses the text form. A part that cannot be read keeps its undefined value.
  explicit ChannelUid(const StringView& text);

  const NodeUid& GetInitiator() const { return initiator_; }
  std::int32_t GetCriterionUniqueId() const { return number_; }
  /// Valid as long as this object is.
  StringView GetStringView() const;

  /// By initiator, then number; the text takes no part.
  bool operator==(const ChannelUid& other) const;
  bool operator<(const ChannelUid& other) const;

 private:
  static constexpr std::int32_t kUndefinedNumber = 1234567890;

  ChannelUid(NodeUid initiator, std::int32_t number);
  std::string ToString() const;

  NodeUid initiator_{nullptr};
  std::int32_t number_ = kUndefinedNumber;
  std::string text_;
};

}  // namespace QZ
