#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace QZ::Platform {

std::int32_t processId();

/// The name that this machine was given; empty when it cannot be read.
std::string hostName();

/// The canonical name of `host`, or nullopt when it does not resolve. May block on the resolver.
std::optional<std::string> canonicalHostName(const std::string& host);

/// Whether `host` is an IP address, an IPv6 one in brackets too, or a name that resolves to one. May block on
/// the resolver.
bool isResolvable(const std::string& host);

}  // namespace QZ::Platform
