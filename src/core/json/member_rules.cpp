/*
 * Lists the members of a parsed object with the kind of each, so that rules can be matched against
 * them. A visitor records only names and kinds and ignores the values it is shown. The values are
 * read later, when a Member accessor asks the owner for them by name.
 */
#include "core/json/member_rules.h"

#include <algorithm>
#include <limits>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jvisitor.h>

namespace JSON {
namespace {

using QZ::StringView;

// Each override stands for one ValueKind, and all of them end in Add. They take StringView names,
// so the base class's conversion to Unicode is not used.
class MemberLister : public JVisitor {
 public:
  MemberLister(const JIStream& owner, std::vector<Member>& members) : owner_(owner), members_(members) {}

  using JVisitor::Visit;
  using JVisitor::VisitNullValue;
  bool VisitNullValue(const StringView& name) override { return Add(name, ValueKind::kNull); }
  bool Visit(const StringView& name, const StringView&) override { return Add(name, ValueKind::kString); }
  bool Visit(const StringView& name, double) override { return Add(name, ValueKind::kNumber); }
  bool Visit(const StringView& name, bool) override { return Add(name, ValueKind::kBool); }
  bool Visit(const StringView& name, const JIStream&) override { return Add(name, ValueKind::kObject); }
  bool Visit(const StringView& name, const std::vector<StringView>&) override {
    return Add(name, ValueKind::kStrings);
  }
  bool Visit(const StringView& name, const std::vector<double>&) override {
    return Add(name, ValueKind::kNumbers);
  }
  bool Visit(const StringView& name, const std::vector<bool>&) override {
    return Add(name, ValueKind::kBools);
  }
  bool Visit(const StringView& name, const std::vector<JIStream>&) override {
    return Add(name, ValueKind::kObjects);
  }

 private:
  bool Add(const StringView& name, ValueKind kind) {
    // The `$schema` key is left out of the list, so no rule is needed for it.
    if (name.ToStd() != "$schema") members_.push_back({&owner_, name.ToString(), kind});
    return true;
  }

  const JIStream& owner_;
  std::vector<Member>& members_;
};

}  // namespace

std::string Member::Text() const { return owner->ReadStdString(name); }

std::vector<std::string> Member::Texts() const { return owner->ReadStdStrings(name); }

double Member::Number() const { return owner->ReadDouble(name); }

int Member::Integer() const {
  using Limits = std::numeric_limits<int>;
  // Clamping comes before the cast because converting a double outside the range of int is
  // undefined. 3e9 becomes 2147483647, and -2.7 becomes -2.
  return static_cast<int>(std::clamp<double>(Number(), Limits::min(), Limits::max()));
}

bool Member::Flag() const { return owner->ReadBoolean(name); }

JIStream Member::Object() const { return owner->ReadObject(name); }

std::vector<JIStream> Member::Objects() const { return owner->ReadObjects(name); }

// An empty array is listed as numbers, so the kind is tested first and the array is read only when
// it could be empty.
bool Member::IsEmptyArray() const { return kind == ValueKind::kNumbers && owner->ReadDoubles(name).empty(); }

std::vector<Member> listMembers(const JIStream& object) {
  std::vector<Member> members;
  // The address of `object` ends up in every Member, so the result must not be used after that
  // object is gone.
  MemberLister lister(object, members);
  object.Apply(lister, nullptr);
  return members;
}

}  // namespace JSON
