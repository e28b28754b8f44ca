#pragma once

#include <qz/core/json/jostream.h>

namespace QZ {

/// Adds the member unless `value` is empty, zero or false: most members of the protocol are left out then.
template <typename Value>
void addIfSet(JSON::JOStream& out, StringView name, const Value& value) {
  if constexpr (requires { value.empty(); }) {
    if (!value.empty()) out.Add(name, value);
  } else {
    if (value != Value{}) out.Add(name, value);
  }
}

}  // namespace QZ
