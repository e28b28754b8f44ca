/*
 * Supplies the default behaviour of a visitor in two layers. The StringView overloads convert the
 * name, and any strings in the value, to ZRTUnicodeString and forward to the matching Unicode
 * overload, which ignores its arguments and returns answer_. A subclass that overrides a
 * StringView overload therefore also avoids the conversion for that kind of value.
 */
#include <qz/core/json/jvisitor.h>

namespace JSON {

using QZ::StringView;

JVisitor::~JVisitor() = default;

bool JVisitor::VisitNullValue(const ZRTUnicodeString&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const std::vector<double>&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const std::vector<JIStream>&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const std::vector<bool>&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, double) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const JIStream&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, bool) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const std::vector<ZRTUnicodeString>&) { return answer_; }
bool JVisitor::Visit(const ZRTUnicodeString&, const ZRTUnicodeString&) { return answer_; }

// The conversion is what selects the other overload; passing the name on unchanged would call this
// method again without end.
bool JVisitor::VisitNullValue(const StringView& name) { return VisitNullValue(name.ToUnicode()); }

bool JVisitor::Visit(const StringView& name, const std::vector<double>& values) {
  return Visit(name.ToUnicode(), values);
}

bool JVisitor::Visit(const StringView& name, const std::vector<JIStream>& values) {
  return Visit(name.ToUnicode(), values);
}

bool JVisitor::Visit(const StringView& name, const std::vector<bool>& values) {
  return Visit(name.ToUnicode(), values);
}

bool JVisitor::Visit(const StringView& name, double value) { return Visit(name.ToUnicode(), value); }

bool JVisitor::Visit(const StringView& name, const JIStream& value) { return Visit(name.ToUnicode(), value); }

bool JVisitor::Visit(const StringView& name, bool value) { return Visit(name.ToUnicode(), value); }

bool JVisitor::Visit(const StringView& name, const std::vector<StringView>& values) {
  // The converted list is a temporary that dies when the call returns, so a visitor that wants to
  // keep the strings must copy them.
  return Visit(name.ToUnicode(), std::vector<ZRTUnicodeString>(values.begin(), values.end()));
}

bool JVisitor::Visit(const StringView& name, const StringView& value) {
  return Visit(name.ToUnicode(), value.ToUnicode());
}

// Unlike the visits, this does not depend on answer_.
bool JVisitor::EndOfFile() { return true; }

}  // namespace JSON
