/*
 * Takes connections from a pooled listening socket, subjects them to the quotas and wraps those
 * admitted in a Socket, with TLS if asked. Accept skips refused connections up to a limit. When
 * descriptors run out, it gives up a spare one just long enough to accept and close a newcomer.
 * Refusals of both kinds go through Report, which limits how often the operator hears of them.
 */
#include "transport/acceptor.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "platform/file_system.h"
#include "platform/poller.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/tcp.h"

namespace QZ {
namespace {

constexpr std::chrono::milliseconds kShortagePause{1};

bool isShortage(std::error_code error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::no_buffer_space || error == std::errc::not_enough_memory;
}

}  // namespace

std::unique_ptr<Acceptor> Acceptor::Create(int port, bool secure, bool loopback,
                                           std::vector<ConnectionQuota*> quotas) {
  const ListeningSocket socket = SocketPool::GetInstance().Take(port, loopback);
  return socket.IsEmpty() ? nullptr
                          : std::unique_ptr<Acceptor>(new Acceptor(socket, secure, std::move(quotas)));
}

Acceptor::~Acceptor() { SocketPool::GetInstance().GiveBack(socket_); }

std::unique_ptr<Socket> Acceptor::Accept() {
  for (int refused = 0; refused < kMaxRefusalsPerCall; ++refused) {
    // Tried again on each round, because an earlier shortage may have left us without a spare.
    if (!spare_) spare_ = Platform::reserveDescriptor();
    Platform::Descriptor connection = acceptTcp(socket_.handle);
    if (!connection) {
      // Saved at once, since the calls below may change the thread's last error. One that is no
      // shortage, such as nothing pending, ends the call quietly.
      const std::error_code error = Platform::lastError();
      if (!isShortage(error)) return nullptr;
      RefuseNewcomer();
      Report(fmt::format("refuses a connection, since this process is short of descriptors ({})",
                         error.message()));
      return nullptr;
    }
    std::optional<std::vector<ConnectionQuota::Ticket>> places = Admit(connection.Get());
    if (!places) {
      resetConnection(std::move(connection));
      continue;
    }
    auto socket = std::make_unique<Socket>(connection.Release());
    // The tickets move into the socket, so the places stay taken for as long as it keeps them.
    for (ConnectionQuota::Ticket& place : *places) socket->Hold(std::move(place));
    return !secure_ || socket->AcceptTls() ? std::move(socket) : nullptr;
  }
  return nullptr;
}

std::optional<std::vector<ConnectionQuota::Ticket>> Acceptor::Admit(int connection) {
  std::vector<ConnectionQuota::Ticket> places;
  // An empty list means admitted, unlike nullopt, and spares the address lookup.
  if (quotas_.empty()) return places;
  const std::string address = peerSourceOf(connection);
  for (ConnectionQuota* quota : quotas_) {
    places.push_back(quota->Admit(address));
    if (places.back()) continue;
    const std::string why = quota->DescribeRefusal(address);
    Report(fmt::format("refuses a connection from {}, since {}", address,
                       why.empty() ? "no place was left for it" : why));
    // The tickets got from earlier quotas are destroyed along with `places`.
    return std::nullopt;
  }
  return places;
}

void Acceptor::Report(const std::string& why) {
  if (!report_) return;
  const auto now = std::chrono::steady_clock::now();
  // Of five refusals within one period the first is told and four are counted; the next one after
  // the period adds "4 more" and resets the count.
  if (reported_ && now - lastReportTime_ < StrangerBounds::kRefusalReportPeriod) {
    ++untold_;
    return;
  }
  reported_ = true;
  lastReportTime_ = now;
  if (untold_ == 0) return report_(why);
  report_(fmt::format("{} ({} more refused since the last report)", why, std::exchange(untold_, 0)));
}

void Acceptor::RefuseNewcomer() {
  // With nobody pending there is no one to refuse, and the spare is kept.
  if (!Platform::waitUntilReady(socket_.handle, Platform::Interest::kRead, {})) return;
  spare_.Reset();
  // The temporary closes the connection at the end of this statement, which frees a descriptor for
  // the new spare.
  const bool refused = acceptTcp(socket_.handle).IsValid();
  spare_ = Platform::reserveDescriptor();
  // Another thread may have taken the spare's place. Our caller will be back at once, and must not spin.
  if (!refused) std::this_thread::sleep_for(kShortagePause);
}

}  // namespace QZ
