#include "hypervisor/hosted_stores.h"

#include <utility>

#include <qz/core/binary_writer.h>
#include <qz/core/json/jistream.h>
#include <qz/engine/channel.h>
#include <qz/engine/results.h>
#include <qz/node/multiplexer.h>

#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

/// Relays the first binary answer of the linked hypervisors and drops the others.
class FirstBinaryAnswerResults final : public Results {
 public:
  FirstBinaryAnswerResults(Engine& engine, Channel requester)
      : Results(engine), requester_(std::move(requester)) {}

  ResultCode OnBinary(const Binary& answer, Channel&) override {
    return std::exchange(answered_, true) ? kOk : requester_.AnswerBinary(answer);
  }

 private:
  const Channel requester_;
  bool answered_ = false;
};

}  // namespace

void HostedStores::AddRoutes(MessageRouter& router) {
  router.AddDocument("storeGet", this, &HostedStores::HandleStoreGet);
}

void HostedStores::EnsureMaster(const std::string& store) {
  if (!storeMasters_.GetOrCreate(parts_.core.context, store)) return;
  Log::qzStoreCreation(store);
  parts_.monitoring.RecordHypervisorEvent("Store creation: " + store);
}

void HostedStores::HandleStoreGet(const IncomingMessage& message) {
  if (!parts_.monitoring.CheckMonitoringAccess(message.sender)) return;
  if (BinaryWriter value;
      storeMasters_.Get(message.json.ReadStringView("store"), message.json.ReadStringView("key"), value)) {
    message.channel.AnswerBinary(value.CreateBinary());
    return;
  }
  // Whoever forwarded the request has asked all the others too.
  if (message.json.Exist("distantId")) return;
  Multiplexer multiplexer(new FirstBinaryAnswerResults(parts_.core.engine, message.channel));
  parts_.grid.MultiplexToResponsive(multiplexer, JSON::JOStream(message.json));
}

}  // namespace QZ
