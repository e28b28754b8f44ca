#pragma once

#include <functional>
#include <string>

#include "bench.h"

namespace QZ::Testing {
class NamedNode;
}

namespace QZ::Bench {

/// Does the work once and returns the seconds that count.
using Sampler = std::function<double()>;

/// Reports the medians. The two take turns, so that the machine's other work weighs on both alike.
void compare(const std::string& work, const Sampler& ours, const std::string& yardstick,
             const Sampler& theirs, Target target);

/// Selects a `NamedNode` of `pool` and asks it for its name; then gives it back, so that the next call needs
/// a new connection.
double secondsToFirstAnswer(Testing::NamedNode& client, const std::string& pool);

}  // namespace QZ::Bench
