#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace JSON {

class JIStream;

/// The kind of a value. The first element decides for an array, and an empty array counts as numbers.
enum class ValueKind { kNull, kString, kNumber, kBool, kObject, kStrings, kNumbers, kBools, kObjects };

/// One member of a parsed object, which must outlive it.
struct Member {
  const JIStream* owner;
  std::string name;
  ValueKind kind;

  std::string Text() const;
  std::vector<std::string> Texts() const;
  double Number() const;
  /// The number, truncated toward zero and clamped to the range of an int.
  int Integer() const;
  bool Flag() const;
  JIStream Object() const;
  std::vector<JIStream> Objects() const;
  bool IsEmptyArray() const;
};

/// The members that a visitor would be asked about, in the order of their names.
std::vector<Member> listMembers(const JIStream& object);

/// A key that a strict reader knows, and what it does with the value; null when it only accepts it.
template <class Target>
struct MemberRule {
  std::string_view name;
  ValueKind kind;
  void (*apply)(Target&, const Member&) = nullptr;
};

/// Applies the rule for the member's name and kind. False when there is none.
template <class Target>
bool applyRule(const Member& member, std::span<const MemberRule<std::type_identity_t<Target>>> rules,
               Target& target) {
  for (const auto& rule : rules) {
    if (rule.name != member.name || rule.kind != member.kind) continue;
    if (rule.apply) rule.apply(target, member);
    return true;
  }
  return false;
}

}  // namespace JSON
