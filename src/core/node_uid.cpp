#include <qz/core/node_uid.h>

namespace QZ {

// Hidden, though nested in an exported class: its virtual table is no part of the interface.
struct [[gnu::visibility("hidden")]] NodeUid::Shared : RefCounted {
  explicit Shared(const Cuid& value) : uid(value) {}
  const Cuid uid;
};

constinit const NodeUid NodeUid::undefined{nullptr};

NodeUid::NodeUid() : NodeUid(Cuid::Generate()) {}

NodeUid::NodeUid(const Cuid& uid) : shared_(new Shared(uid)) {}

const Cuid& NodeUid::GetUid() const noexcept {
  static constexpr Cuid kUndefined("cUndefNodeUidUndefNodeUid");
  return shared_ ? shared_->uid : kUndefined;
}

bool NodeUid::operator==(const NodeUid& other) const noexcept {
  return shared_ == other.shared_ || GetUid() == other.GetUid();
}

std::strong_ordering NodeUid::operator<=>(const NodeUid& other) const noexcept {
  return GetUid() <=> other.GetUid();
}

}  // namespace QZ
