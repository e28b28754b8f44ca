/*
 * Holds a parsed JSON object as a list of name and value views, sorted by name, and converts a
 * value only when it is read. The parsing methods end in `Load`, which has `JParser` split the
 * text, unescapes strings where needed and sorts the members. The views point into `text_`, into
 * `unescaped_` or into text the caller keeps. Reads find a member by name and convert its raw
 * value, while `Apply` and `ApplyRaw` pass the members to a visitor in name order.
 */
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <functional>

#include <qz/core/file_io.h>
#include <qz/core/json/json.h>

#include "core/json/jparser.h"
#include "core/json/xml_to_json.h"

namespace JSON {

using QZ::Binary;
using QZ::StringView;

namespace {

using Member = JIStream::Member;

/// Up to this many members, comparing lengths one by one beats a binary search.
constexpr std::size_t kMaxLinearSearch = 16;

StringView unescapeIntoNewBuffer(StringView text, std::vector<Binary>& buffers) {
  // Unescaping never lengthens text, so a buffer of its size is enough. The returned view is good
  // only as long as `buffers` keeps this entry.
  Binary& buffer = buffers.emplace_back(Binary::Allocate(text.size()));
  std::size_t size = 0;
  Unescape(text, buffer.GetWritableData(), size);
  return buffer.View().Sub(0, size);
}

/// The stored form of `element`: a view into the text, or for a string with escapes into one of `buffers`.
inline StringView unescape(const JParser::Element& element, std::vector<Binary>& buffers) {
  return element.escaped ? unescapeIntoNewBuffer(element.text, buffers) : element.text;
}

/// Byte order, without a call to `memcmp` when the first bytes settle it.
inline int compareNames(StringView a, StringView b) {
  if (a.empty() || b.empty() || a[0] == b[0]) return a.compare(b);
  // Compared as unsigned, so that bytes above 0x7f sort after ASCII, just as `compare` orders
  // them.
  return static_cast<unsigned char>(a[0]) - static_cast<unsigned char>(b[0]);
}

/// Sorts by name and keeps, of each name, the member that came last.
void sortAndKeepLast(std::vector<Member>& members) {
  const auto before = [](const Member& a, const Member& b) { return compareNames(a.name, b.name) < 0; };
  // What JOStream wrote is in order already.
  if (std::adjacent_find(members.begin(), members.end(), std::not_fn(before)) == members.end()) return;

  // Stability keeps equal names in document order, which is what makes the last one identifiable
  // below.
  std::stable_sort(members.begin(), members.end(), before);
  const auto sameName = [](const Member& a, const Member& b) { return a.name == b.name; };
  // Going backwards, `unique` keeps the last of each name and gathers the kept members at the
  // back. From a1, a2, b1 it leaves a2, b1 in the last two places, and the one place before them
  // is erased.
  members.erase(members.begin(), std::unique(members.rbegin(), members.rend(), sameName).base());
}

// Relies on the order that `sortAndKeepLast` sets up.
const Member* findMember(std::span<const Member> members, StringView name) {
  if (members.size() > kMaxLinearSearch) {
    // The search stops one short of the end, so `candidate` is a real member even when every name
    // is smaller than `name`. The loop below then checks whether it matches.
    const auto candidate = std::partition_point(
        members.begin(), members.end() - 1, [&](const Member& m) { return compareNames(m.name, name) < 0; });
    members = {candidate, 1};
  }
  for (const Member& member : members) {
    if (member.name.size() == name.size() && compareNames(member.name, name) == 0) return &member;
  }
  return nullptr;
}

// How a stored value reads as each type.

bool toBoolean(StringView value) { return value.starts_with('t'); }

StringView toStringView(StringView value) {
  // Drops the quotes, so a stored value of four bytes gives a text of two. A value of another type
  // gives an empty view.
  return value.starts_with('"') ? value.Sub(1, value.size() - 2) : StringView();
}

template <class Text>
Text toText(StringView value) {
  return Text(toStringView(value));
}

Binary toBinary(StringView value) { return Binary::FromBase64(toStringView(value)); }

template <class Integer>
Integer toInteger(StringView value) {
  Integer number = 0;
  // `number` stays 0 when the text is no integer or does not fit, so "300" reads as 0 for an 8-bit
  // type. Parsing stops at the first other character, so "3.7" reads as 3.
  std::from_chars(value.data(), value.data() + value.size(), number);
  return number;
}

double toDouble(StringView value) {
  double number = 0;
  const char* const end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, number);
  // The whole value must be a number; a string, for instance, reads as 0.
  if (stop != end) return 0;
  if (error != std::errc::result_out_of_range) return number;
  // Only strtod tells an overflow, which reads as infinity, from an underflow.
  static const locale_t kPlainLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // The fixed "C" locale keeps the decimal point a '.' whatever locale the process has set.
  // `strtod_l` needs a terminated string, hence the copy.
  return ::strtod_l(value.ToString().c_str(), nullptr, kPlainLocale);
}

float toFloat(StringView value) { return static_cast<float>(toDouble(value)); }

/// The converted elements of `array`; none when it is not an array. Views point into it or into `buffers`.
template <class Convert>
auto convertElements(StringView array, Convert convert, std::vector<Binary>& buffers) {
  std::vector<decltype(convert(array))> values;
  JParser::Elements elements;
  if (!JParser(array).ParseArrayDocument(&elements)) return values;
  values.reserve(elements.size());
  for (const JParser::Element& element : elements) values.push_back(convert(unescape(element, buffers)));
  return values;
}

/// The same for conversions that keep no view.
template <class Convert>
auto convertElements(StringView array, Convert convert) {
  // These buffers end with the call, so `convert` must return something that owns its bytes, as
  // `toText` does.
  std::vector<Binary> buffers;
  return convertElements(array, convert, buffers);
}

bool isObject(StringView value) { return value.starts_with('{'); }

char firstByteInArray(StringView array) {
  // Skips the bracket. An empty array gives its closing ']'.
  return *std::find_if_not(array.begin() + 1, array.end(), isWhitespace);
}

template <class Visit>
bool walk(std::span<const Member> members, JVisitor& visitor, StringView* stopName, Visit visit) {
  for (const Member& member : members) {
    // A member that the visitor refuses ends the walk, except "$schema", which is offered too but
    // may be refused. `EndOfFile` is reached only when nothing ended it early.
    if (visit(member) || member.name == "$schema") continue;
    if (stopName) *stopName = member.name;
    return false;
  }
  return visitor.EndOfFile();
}

}  // namespace

JIStream::JIStream(const JOStream& object) { Parse(object.ToMessage()); }

bool JIStream::Parse(StringView text, bool allowRepeated) {
  Binary copy = Binary::Copy(text);
  // The members must view the copy, which this object keeps, and not the caller's text, which may
  // go away.
  text = copy.View();
  return Load(text, std::move(copy), allowRepeated);
}

bool JIStream::Parse(const Binary& text, bool allowRepeated) {
  QZ::BinarySlice contiguous(text);
  const StringView view = contiguous.View();
  return Load(view, std::move(contiguous), allowRepeated);
}

// With no owner stored, the caller must keep `text` alive and unchanged for as long as this object
// or views read from it are in use.
bool JIStream::ParseView(StringView text, bool allowRepeated) { return Load(text, {}, allowRepeated); }

bool JIStream::ParseFile(StringView path, bool allowRepeated) {
  std::string text;
  return QZ::readFile(path, text) && Parse(text, allowRepeated);
}

bool JIStream::ParseXML(StringView text) {
  QZ::BinaryWriter json(text.size());
  // If the conversion fails, `Parse` is not called and the object keeps its earlier members. A
  // failed `Parse` empties it.
  return convertXmlToJson(text, json) && Parse(json.CreateBinary());
}

std::vector<JIStream> JIStream::ParseJSONArray(StringView text) {
  bool allObjects = true;
  auto objects = convertElements(text, [&](StringView element) {
    JIStream object;
    // After the first element that fails, the rest are no longer parsed, and the result is an
    // empty list.
    allObjects = allObjects && object.Parse(element);
    return object;
  });
  if (!allObjects) return {};
  return objects;
}

bool JIStream::Load(StringView text, Binary owner, bool allowRepeated) {
  // Clearing comes before parsing, so a failed load leaves an empty object and not the old
  // members.
  members_.clear();
  unescaped_.clear();
  text_ = {};
  JParser::Pairs pairs;
  if (!JParser(text).ParseDocument(&pairs)) return false;

  text_ = std::move(owner);
  members_.reserve(pairs.size());
  for (const JParser::Pair& pair : pairs) {
    const StringView quotedName = unescape(pair.name, unescaped_);
    // The name loses its quotes, but a string value keeps them, because its first byte tells the
    // type later.
    members_.push_back({{quotedName.data() + 1, quotedName.size() - 2}, unescape(pair.value, unescaped_)});
  }
  sortAndKeepLast(members_);
  // Fewer members than pairs means that a name was repeated: `{"a":1,"a":2}` gives two pairs but
  // one member, and fails unless `allowRepeated` is set.
  if (allowRepeated || members_.size() == pairs.size()) return true;
  *this = {};
  return false;
}

JIStream JIStream::ParseNested(StringView value) const {
  JIStream object;
  if (!isObject(value)) return object;
  // Without an owned text, the nested object makes its own copy and no longer depends on the
  // caller's. Otherwise it shares `text_` as its owner, and its views stay good after this object
  // is gone.
  if (text_.Empty()) {
    object.Parse(value);
  } else {
    object.Load(value, text_, true);
  }
  return object;
}

std::vector<JIStream> JIStream::ParseNestedArray(StringView array) const {
  return convertElements(array, [this](StringView element) { return ParseNested(element); });
}

void JIStream::Delete(StringView name) {
  // Erasing in place keeps the names sorted for later searches.
  if (const Member* member = findMember(members_, name))
    members_.erase(members_.begin() + (member - members_.data()));
}

void JIStream::Fill(JOStream& object) const {
  // Members are added in name order, not in the order of the parsed text.
  for (const Member& member : members_) object.AddRawObject(member.name, member.value);
}

StringView JIStream::ReadRawObject(StringView name) const {
  const Member* member = findMember(members_, name);
  // An absent member gives an empty view, which the converters turn into 0, false or empty text.
  return member ? member->value : StringView();
}

// Defines the read of one value and the read of an array for a type, both built on the same
// `convert`. A member that is not an array gives an empty list.
#define QZ_DEFINE_READS(Type, ReadOne, ReadMany, convert)                                \
  Type JIStream::ReadOne(StringView name) const { return convert(ReadRawObject(name)); } \
  std::vector<Type> JIStream::ReadMany(StringView name) const {                          \
    return convertElements(ReadRawObject(name), convert);                                \
  }

QZ_DEFINE_READS(std::int8_t, ReadInt8, ReadInt8s, toInteger<std::int8_t>)
QZ_DEFINE_READS(std::uint8_t, ReadUint8, ReadUint8s, toInteger<std::uint8_t>)
QZ_DEFINE_READS(std::int16_t, ReadInt16, ReadInt16s, toInteger<std::int16_t>)
QZ_DEFINE_READS(std::uint16_t, ReadUint16, ReadUint16s, toInteger<std::uint16_t>)
QZ_DEFINE_READS(std::int32_t, ReadInt32, ReadInt32s, toInteger<std::int32_t>)
QZ_DEFINE_READS(std::uint32_t, ReadUint32, ReadUint32s, toInteger<std::uint32_t>)
QZ_DEFINE_READS(std::int64_t, ReadInt64, ReadInt64s, toInteger<std::int64_t>)
QZ_DEFINE_READS(std::uint64_t, ReadUint64, ReadUint64s, toInteger<std::uint64_t>)
QZ_DEFINE_READS(float, ReadFloat, ReadFloats, toFloat)
QZ_DEFINE_READS(double, ReadDouble, ReadDoubles, toDouble)
QZ_DEFINE_READS(Binary, ReadBinary, ReadBinaries, toBinary)

StringView JIStream::ReadStringView(StringView name) const { return toStringView(ReadRawObject(name)); }

JIStream JIStream::ReadObject(StringView name) const { return ParseNested(ReadRawObject(name)); }

std::vector<bool> JIStream::ReadBooleans(StringView name) const {
  return convertElements(ReadRawObject(name), toBoolean);
}

std::vector<StringView> JIStream::ReadStringViews(StringView name) const {
  // Elements with escapes add buffers to `unescaped_`, even though the method is const, and they
  // stay there until the next load. Calls on one object from several threads therefore need a
  // lock.
  return convertElements(ReadRawObject(name), toStringView, unescaped_);
}

std::vector<std::string> JIStream::ReadStdStrings(StringView name) const {
  return convertElements(ReadRawObject(name), toText<std::string>);
}

std::vector<ZRTUnicodeString> JIStream::ReadStrings(StringView name) const {
  return convertElements(ReadRawObject(name), toText<ZRTUnicodeString>);
}

std::vector<JIStream> JIStream::ReadObjects(StringView name) const {
  return ParseNestedArray(ReadRawObject(name));
}

bool JIStream::Apply(JVisitor& visitor, StringView* stopName) const {
  return walk(members_, visitor, stopName, [&](const Member& member) { return VisitTyped(visitor, member); });
}

bool JIStream::ApplyRaw(JVisitor& visitor, StringView* stopName) const {
  return walk(members_, visitor, stopName, [&](const Member& member) { return VisitRaw(visitor, member); });
}

bool JIStream::VisitTyped(JVisitor& visitor, const Member& member) const {
  const auto& [name, value] = member;
  // The first byte settles the type; the parser accepts no empty value, so `front` has something
  // to read.
  switch (value.front()) {
    case '"':
      return visitor.Visit(name, toStringView(value));
    case 't':
    case 'f':
      return visitor.Visit(name, toBoolean(value));
    case 'n':
      return visitor.VisitNullValue(name);
    case '{':
      return visitor.Visit(name, ParseNested(value));
    case '[':
      break;
    default:
      return visitor.Visit(name, toDouble(value));
  }
  // The first element decides for the whole array: `[1,"a"]` is visited as the numbers 1 and 0. An
  // empty array is visited as an empty list of numbers.
  switch (firstByteInArray(value)) {
    case '"':
      return visitor.Visit(name, convertElements(value, toStringView, unescaped_));
    case 't':
    case 'f':
      return visitor.Visit(name, convertElements(value, toBoolean));
    case '{':
      return visitor.Visit(name, ParseNestedArray(value));
    case 'n':
    case '[':
      // Arrays that begin with null or another array are passed over without telling the visitor,
      // and the walk goes on.
      return true;
    default:
      return visitor.Visit(name, convertElements(value, toDouble));
  }
}

bool JIStream::VisitRaw(JVisitor& visitor, const Member& member) const {
  const auto& [name, value] = member;
  if (isObject(value)) return visitor.Visit(name, ParseNested(value));
  // A string reaches the visitor with its quotes, unlike in `VisitTyped`.
  if (!value.starts_with('[')) return visitor.Visit(name, value);

  const auto elements = convertElements(
      value, [](StringView element) { return element; }, unescaped_);
  // Only a non-empty array made up entirely of objects is parsed into streams; a mixed or empty
  // one is visited as raw elements. The test for empty is needed because `all_of` is true for an
  // empty range.
  if (elements.empty() || !std::all_of(elements.begin(), elements.end(), isObject)) {
    return visitor.Visit(name, elements);
  }
  return visitor.Visit(name, ParseNestedArray(value));
}

}  // namespace JSON
