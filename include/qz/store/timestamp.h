#pragma once

#include <qz/core/export.h>
#include <qz/core/ref.h>

namespace QZ {

class TimestampImpl;

/// One version of a store. That version and all later ones stay readable while any copy lives, at the cost
/// of keeping every value overwritten since: don't hold one for longer than needed. `Store::Reset` and
/// `Store::Rollback` discard versions all the same. A timestamp may outlive its `Store`.
class QZ_API Timestamp {
 public:
  /// Names no version.
  Timestamp() = default;
  /// For the library's own use.
  explicit Timestamp(TimestampImpl& impl);
  /// For the library's own use; null when empty.
  const TimestampImpl* GetImpl() const;

 private:
  Ref<TimestampImpl> impl_;
};

}  // namespace QZ
