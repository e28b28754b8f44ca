#pragma once

#include <compare>
#include <cstddef>

#include <qz/core/cuid.h>
#include <qz/core/export.h>
#include <qz/core/ref.h>
#include <qz/core/string_view.h>

namespace QZ {

/// The name of one node among all processes and machines. Immutable; copies share the text and may be used
/// on any thread.
class QZ_API NodeUid {
 public:
  /// Stands where a peer has no uid; its text is "cUndefNodeUidUndefNodeUid".
  static const NodeUid undefined;

  /// A fresh uid, not the undefined one.
  NodeUid();
  NodeUid(const Cuid& uid);
  /// The undefined uid.
  constexpr NodeUid(std::nullptr_t) noexcept {}
  /// The uid whose `GetStringView` is `text`; see `Cuid` for a text of the wrong length.
  static NodeUid FromText(StringView text) { return Cuid(text); }

  /// The 25 characters; valid as long as any copy of this uid.
  StringView GetStringView() const noexcept { return GetUid().GetStringView(); }
  const Cuid& GetUid() const noexcept;
  bool IsUndefined() const noexcept { return *this == undefined; }

  bool operator==(const NodeUid& other) const noexcept;
  std::strong_ordering operator<=>(const NodeUid& other) const noexcept;

 private:
  struct Shared;
  /// Null for the undefined uid.
  Ref<const Shared> shared_;
};

}  // namespace QZ

template <>
struct std::hash<QZ::NodeUid> {
  std::size_t operator()(const QZ::NodeUid& uid) const noexcept { return uid.GetUid().Hash(); }
};
