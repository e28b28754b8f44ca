#include "hypervisor/grid/link_dialer.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <qz/system/task.h>

#include "transport/handshake.h"
#include "transport/socket.h"

namespace QZ {

/// Outlives the dialer while a dialling thread holds it.
struct LinkDialer::Shared {
  explicit Shared(std::function<void()> wakeUp) : wake(std::move(wakeUp)) {}

  void Keep(Number number, std::unique_ptr<Socket> socket) {
    const std::lock_guard lock(mutex);
    // A socket of an abandoned dial closes when this returns, out of nobody's way.
    if (abandoned) return;
    dialled.push_back({number, std::move(socket)});
    wake();
  }

  std::mutex mutex;
  bool abandoned = false;
  Number lastNumber = kDelivered;
  std::vector<Dialled> dialled;
  const std::function<void()> wake;
};

LinkDialer::LinkDialer(std::function<void()> wake) : shared_(std::make_shared<Shared>(std::move(wake))) {}

LinkDialer::~LinkDialer() {
  std::vector<Dialled> unseen;
  const std::lock_guard lock(shared_->mutex);
  shared_->abandoned = true;
  unseen.swap(shared_->dialled);
}

std::unique_ptr<Socket> LinkDialer::Dial(const std::string& host, uint32_t port, bool tls) {
  return connectAndPing(host, port, tls);
}

LinkDialer::Number LinkDialer::Start(const std::string& host, uint32_t port, bool tls) {
  Number number = kDelivered;
  {
    const std::lock_guard lock(shared_->mutex);
    number = ++shared_->lastNumber;
  }
  try {
    std::thread dialling(
        [shared = shared_, number, host, port, tls] { shared->Keep(number, Dial(host, port, tls)); });
    setThreadName(dialling, "Hypervisor link");
    dialling.detach();
  } catch (const std::system_error&) {
    // Without a thread the target is out of reach all the same.
    shared_->Keep(number, nullptr);
  }
  return number;
}

void LinkDialer::Deliver(std::unique_ptr<Socket> socket) { shared_->Keep(kDelivered, std::move(socket)); }

std::vector<LinkDialer::Dialled> LinkDialer::TakeDialled() {
  const std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->dialled, {});
}

}  // namespace QZ
