#pragma once

#include <cstdint>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Client;

/// The address of a peer inside a grid: the hypervisor number in bits 32-55 and the signed client number in
/// the low word. The top byte is free for the owner's use and takes part in comparisons.
using ClientId = std::uint64_t;

inline constexpr std::int32_t kUnassignedClientNumber = -1;
inline constexpr std::int32_t kHypervisorClientNumber = -2;
inline constexpr std::int32_t kLocalClientNumber = -3;
/// The hypervisor number of an address that no hypervisor gave out.
inline constexpr std::uint32_t kNoHypervisorNumber = 0xFFFFFF;

constexpr ClientId makeClientId(std::uint32_t hypervisor, std::int32_t number) {
  return ClientId{hypervisor} << 32 | static_cast<std::uint32_t>(number);
}
constexpr std::uint32_t clientIdHypervisor(ClientId id) { return (id >> 32) & 0xFFFFFF; }
constexpr std::int32_t clientIdNumber(ClientId id) { return static_cast<std::int32_t>(id); }

inline constexpr ClientId kUnassignedClientId = makeClientId(0, kUnassignedClientNumber);
/// A node's own hypervisor.
inline constexpr ClientId kHypervisorClientId = makeClientId(0, kHypervisorClientNumber);
inline constexpr ClientId kLocalClientId = makeClientId(0, kLocalClientNumber);
/// An accepted connection that has not said who it is.
inline constexpr ClientId kAnonymousClientId = makeClientId(0, 0);

/// In JSON an address is the two members "hypervisorId" and "id"; an absent one reads as 0.
void writeClientId(JSON::JOStream& object, ClientId id);
ClientId readClientId(const JSON::JIStream& object);
/// The object's "id" under the hypervisor number of `client`.
ClientId readClientIdFor(const JSON::JIStream& object, const Client& client);
bool hasClientId(const JSON::JIStream& object);

/// The next client number for an address under `kNoHypervisorNumber`: 1, 2, ... for the whole process.
std::int32_t nextConnectionNumber();

}  // namespace QZ
