#pragma once

#include <cstdint>
#include <string_view>

/// The names, in the "_" member, of the control messages about connections and selections that engines and
/// nodes both read or write, and the values that they carry. Peers of other releases send the same bytes, so
/// none of them ever changes.
namespace QZ::ControlName {

/// Asks the hypervisor for a node; from the hypervisor, asks a node to confirm a connection.
inline constexpr std::string_view kIdQuery = "id?";
/// Answers a selection, or confirms the connection that it was made for.
inline constexpr std::string_view kId = "id!";
/// Orders a node to dial a peer.
inline constexpr std::string_view kConnect = "connect!";
/// Introduces a node to the peer that it has dialled.
inline constexpr std::string_view kSetPool = "setPool";
/// Gives up the id that a selection gave; whoever decides about the connection hears of it.
inline constexpr std::string_view kCloseId = "closeId";
/// The connection with a peer is over; it is entered as if the peer had sent it.
inline constexpr std::string_view kClientClosed = "clientClosed";
/// Tells the hypervisor that a connection it arranged has not come, or has been lost.
inline constexpr std::string_view kConnectionRemoved = "connectionRemoved";
/// Ends a selection that was given a time-out; a node posts it to itself.
inline constexpr std::string_view kSelectTimeout = "selectTimeout";
/// The hypervisor's answer to a "createNode" that it refuses while it keeps the connection: "error" says why.
inline constexpr std::string_view kDeclarationRefused = "createNodeRefused";

/// The "type" of a "connect!" that connects nothing: it fails the selections that wait for the peer.
inline constexpr std::int32_t kCancelledConnectType = 4;

}  // namespace QZ::ControlName
