/*
 * Keeps members as text in one growing buffer, with an entry per addition or deletion that holds
 * offsets into it. BeginMember writes the name, the caller appends the value, and EndMember fixes
 * the length and records the entry. A later entry wins over earlier ones of the same name, and its
 * offset is what shows that it is later. Both serialising and compaction settle this through
 * SortAndDropOverridden, so the object comes out ordered by name.
 */
#include "core/json/member_log.h"

#include <cstring>

#include "core/json/escaping.h"

namespace JSON {

using QZ::StringView;

namespace {

// The first byte goes to the top, so comparing the numbers orders names as comparing their bytes
// would: `ab` gives 0x6162000000000000. Equal prefixes prove nothing, and the full names must then
// be compared.
std::uint64_t prefixOf(StringView name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < std::min(name.size(), sizeof prefix); ++i) {
    prefix |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  }
  return prefix;
}

bool needsEscaping(StringView text) {
  const char* const end = text.data() + text.size();
  return findSpecialByte(text.data(), end) != end;
}

/// Writes `text` between quotes and returns the end.
char* putQuoted(StringView text, char* out) {
  *out++ = '"';
  out = std::copy(text.begin(), text.end(), out);
  *out++ = '"';
  return out;
}

}  // namespace

void MemberLog::BeginMember(StringView name) {
  const std::size_t start = text_.size();
  if (needsEscaping(name)) [[unlikely]] {
    // The unescaped name is stored just ahead of the member, for comparisons only. With a start of
    // 10 and the name `a"b`, the name lies at 10 to 12 and the member begins at 13.
    open_ = {prefixOf(name), {start, name.size()}, {start + name.size(), 0}};
    Append(name);
    AppendString(name);
    text_.Append(':');
  } else {
    open_ = {prefixOf(name), {start + 1, name.size()}, {start, 0}};
    *putQuoted(name, Extend(name.size() + 3)) = ':';
  }
}

void MemberLog::EndMember() {
  open_.member.size = text_.size() - open_.member.offset;
  Record(open_);
}

void MemberLog::Delete(StringView name) {
  BeginMember(name);
  // The size stays zero, which marks a deletion; a finished member has at least its quotes and
  // colon. The name's text remains for comparison.
  Record(open_);
}

void MemberLog::AppendString(StringView text) {
  if (!needsEscaping(text)) {
    putQuoted(text, Extend(text.size() + 2));
    return;
  }
  text_.Append('"');
  escapeInto(text, [this](StringView run) { Append(run); });
  text_.Append('"');
}

void MemberLog::Record(const Entry& entry) {
  entries_.Append(entry);
  // Compaction moves text and adjusts only recorded entries, so it must happen here, when no
  // member is open.
  if (text_.size() > nextCompaction_) [[unlikely]]
    Compact();
}

void MemberLog::Compact() {
  SortAndDropOverridden(entries_);
  // In the order of the text, each survivor can slide down without overwriting the next.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.member.offset < b.member.offset; });
  std::size_t size = 0;
  for (Entry& entry : entries_) {
    const std::size_t first = std::min(entry.name.offset, entry.member.offset);
    const std::size_t length = entry.member.offset + entry.member.size - first;
    std::memmove(text_.begin() + size, text_.begin() + first, length);
    // Both offsets drop by the same distance: an entry that moves from 100 to 40 loses 60 from
    // each.
    entry.name.offset -= first - size;
    entry.member.offset -= first - size;
    size += length;
  }
  text_.EraseFrom(text_.begin() + size);
  // Waiting for the text to double keeps the total cost of copying in proportion to what is added.
  nextCompaction_ = std::max(kFirstCompaction, 2 * size);
}

void MemberLog::SortAndDropOverridden(Entries& entries) const {
  std::sort(entries.begin(), entries.end(), [this](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) [[likely]]
      return a.prefix < b.prefix;
    const int order = TextOf(a.name).compare(TextOf(b.name));
    // Entries with the same name must end up oldest first, because the loop below keeps the last
    // one.
    return order != 0 ? order < 0 : a.member.offset < b.member.offset;
  });

  Entry* kept = entries.begin();
  for (const Entry& entry : entries) {
    const Entry* next = &entry + 1;
    const bool overridden =
        next != entries.end() && next->prefix == entry.prefix && TextOf(next->name) == TextOf(entry.name);
    // Writing in place is fine, as kept never passes the current entry. After adding a and b and
    // deleting a, the first a is overridden, its deletion has size zero, and only b stays.
    if (!overridden && entry.member.size != 0) *kept++ = entry;
  }
  entries.EraseFrom(kept);
}

std::size_t MemberLog::SizeOfObject(const Entries& members) {
  // Raising the count to one first stops an empty object from wrapping below zero. Members of 5
  // and 7 bytes give 2 + 1 + 12 = 15.
  const std::size_t commas = std::max<std::size_t>(members.size(), 1) - 1;
  std::size_t size = StringView("{}").size() + commas;
  for (const Entry& entry : members) size += entry.member.size;
  return size;
}

void MemberLog::WriteObject(const Entries& members, char* out) const {
  *out++ = '{';
  for (const Entry& entry : members) {
    if (&entry != members.begin()) *out++ = ',';
    out = std::copy_n(text_.begin() + entry.member.offset, entry.member.size, out);
  }
  *out = '}';
}

}  // namespace JSON
