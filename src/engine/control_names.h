#pragma once

#include <cstdint>
#include <string_view>

/// The names, in the "_" member, of the control messages about connections and selections that engines and
/// nodes both read or write, and the values that they carry. Peers of other releases send the same bytes, so
/// none of them ever changes.
namespace QZ::ControlName {

/// Answers a selection, or confirms the connection that it was made for.
inline constexpr std::string_view kId = "id!";
/// Orders a node to dial a peer.
inline constexpr std::string_view kConnect = "connect!";
/// Introduces a node to the peer that it has dialled.
inline constexpr std::string_view kSetPool = "setPool";
/// Ends a selection that was given a time-out; a node posts it to itself.
inline constexpr std::string_view kSelectTimeout = "selectTimeout";

/// The "type" of a "connect!" that connects nothing: it fails the selections that wait for the peer.
inline constexpr std::int32_t kCancelledConnectType = 4;

}  // namespace QZ::ControlName
