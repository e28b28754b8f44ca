#pragma once

#include <array>
#include <memory>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

/// Names one unit of traced work with up to 25 characters. Immutable: copies share the text, across threads.
class QZ_API TraceId {
 public:
  struct Generate {};
  static constexpr Generate generate{};

  /// The identifier whose text is empty.
  static const TraceId empty;

  constexpr TraceId() = default;

  /// A fresh identifier, unique across processes and machines.
  explicit TraceId(Generate);

  /// Keeps the first 25 bytes of `text`, whatever they are.
  explicit TraceId(StringView text);

  /// The NUL-terminated text, padded with NUL bytes to `size()`.
  const char* data() const;
  static constexpr signed char size() { return kSize; }

  /// Always 25 bytes, so it includes the padding of a shorter text.
  StringView GetStringView() const;

  bool operator==(const TraceId& other) const;

 private:
  static constexpr signed char kSize = 26;
  using Text = std::array<char, kSize>;

  std::shared_ptr<const Text> text_;
};

}  // namespace QZ
