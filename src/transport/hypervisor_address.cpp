/*
 * Converts the address of a hypervisor to and from JSON and binary form, and orders addresses.
 * JSON carries the uuid, while the binary form and the comparison use just the port and host name,
 * so an address read from binary still compares equal to its source.
 */
#include "transport/hypervisor_address.h"

#include <tuple>
#include <utility>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

namespace QZ {

HypervisorAddress::HypervisorAddress(std::string host, uint32_t portNumber, NodeUid uid)
    : hostname(std::move(host)), port(portNumber), uuid(std::move(uid)) {
  initSimulation();  // A hypervisor makes its address before it first reads the clock.
}

void HypervisorAddress::Read(const JSON::JIStream& json) {
  hostname = json.ReadStdString("hostname");
  port = json.ReadUint32("port");
  const StringView uid = json.ReadStringView("uuid");
  // An empty text stands for no uuid and is not parsed.
  uuid = uid.empty() ? NodeUid::undefined : NodeUid::FromText(uid);
}

void HypervisorAddress::Serialize(JSON::JOStream& json) const {
  json.Add("hostname", hostname).Add("port", port).Add("uuid", uuid.GetStringView());
}

ResultCode HypervisorAddress::Read(BinaryReader& reader) {
  // The order must match Write. When the host name fails, the port has already been replaced.
  return failed(reader.ReadUint32(port)) || failed(reader.ReadString(hostname)) ? kFail : kOk;
}

ResultCode HypervisorAddress::Write(BinaryWriter& writer) const {
  return failed(writer.WriteUint32(port)) || failed(writer.WriteString(hostname)) ? kFail : kOk;
}

std::string HypervisorAddress::ToString() const { return hostname + ":" + std::to_string(port); }

int HypervisorAddress::Compare(const HypervisorAddress& other) const {
  // The port decides first: b:80 comes before a:443 and gives -1.
  const auto order = std::tie(port, hostname) <=> std::tie(other.port, other.hostname);
  return std::is_lt(order) ? -1 : std::is_gt(order) ? 1 : 0;
}

}  // namespace QZ
