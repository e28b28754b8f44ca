#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <qz/core/string_view.h>

#include "core/json/small_vector.h"

namespace JSON {

/// The members of a `JOStream`, as finished `"name":value` texts in the order they were added or deleted.
///
/// Adding only appends. Sorting, and dropping what later entries override, wait until the object is
/// serialised or the log has doubled, so n members cost n log n in any order and a small object lives in this
/// one allocation.
class MemberLog {
 public:
  MemberLog() noexcept {}

  /// Starts a member, whose value is what gets appended until `EndMember`.
  void BeginMember(QZ::StringView name);
  void EndMember();
  void Delete(QZ::StringView name);

  void Append(QZ::StringView text) { text_.Append(text.data(), text.size()); }
  /// Appends `text` escaped and between quotes.
  void AppendString(QZ::StringView text);
  /// Appends `size` bytes for the caller to fill.
  char* Extend(std::size_t size) { return text_.Extend(size); }
  /// Takes back the appended bytes from `first` on.
  void EraseFrom(const char* first) { text_.EraseFrom(first); }

  /// Writes the object's text into the `char*` that `allocate(size)` returns, which may extend this log.
  template <class Allocate>
  void Serialize(Allocate allocate) const {
    Entries members = entries_;
    SortAndDropOverridden(members);
    WriteObject(members, allocate(SizeOfObject(members)));
  }

 private:
  /// Offsets, unlike pointers, survive the growth of `text_`.
  struct Range {
    std::size_t offset;
    std::size_t size;
  };
  struct Entry {
    /// The first eight bytes of the name as a number, which settles most comparisons.
    std::uint64_t prefix;
    /// Unescaped. It lies within `member` unless it needed escaping.
    Range name;
    /// Empty for a deletion.
    Range member;
  };
  using Entries = SmallVector<Entry, 12>;

  static constexpr std::size_t kFirstCompaction = 4096;

  QZ::StringView TextOf(Range range) const { return {text_.begin() + range.offset, range.size}; }
  void Record(const Entry& entry);
  void Compact();
  void SortAndDropOverridden(Entries& entries) const;
  static std::size_t SizeOfObject(const Entries& members);
  void WriteObject(const Entries& members, char* out) const;

  SmallVector<char, 384> text_;
  Entries entries_;
  Entry open_{};
  std::size_t nextCompaction_ = kFirstCompaction;
};

}  // namespace JSON
