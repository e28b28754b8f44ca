#pragma once

#include <cstddef>
#include <memory>

#include <qz/core/export.h>
#include <qz/log/trace_id.h>

namespace QZ {

class BinaryReader;
class BinaryWriter;
struct TraceContextImpl;

/// What travels with a message so that the work it causes is logged as a child of its sender: a trace
/// identifier and a verbose flag. Copies share the flag and may be used on any thread.
class QZ_API TraceContext {
 public:
  /// The absent context, of messages that carry no trace. A moved-from context is absent too.
  static const TraceContext none;

  /// A new context with a fresh identifier. This is not the absent context: for that, copy `none`.
  TraceContext();
  explicit TraceContext(bool verbose);
  TraceContext(TraceId id, bool verbose);

  bool IsPresent() const { return impl_ != nullptr; }

  /// The identifier and its text; empty for the absent context.
  const TraceId& GetTraceId() const;
  const char* GetData() const { return GetTraceId().data(); }

  /// The absent context is never verbose, and setting its flag does nothing.
  bool GetVerboseMode() const;
  void SetVerboseMode(bool verbose);

  /// Compares identifiers only. The absent context equals nothing but itself.
  bool operator==(const TraceContext& other) const;

  /// Writes {"qz":identifier[,"v":true]} as a length-prefixed text; the absent context is the empty text.
  void Serialize(BinaryWriter& writer) const;

  /// Absent when `reader` holds no whole text. A text that cannot be understood, the empty one included,
  /// gives a present context with the empty identifier.
  static TraceContext UnSerialize(BinaryReader& reader);

 private:
  constexpr explicit TraceContext(std::nullptr_t) {}

  std::shared_ptr<TraceContextImpl> impl_;
};

}  // namespace QZ
