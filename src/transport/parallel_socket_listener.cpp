#include <array>
#include <atomic>
#include <list>
#include <system_error>
#include <thread>
#include <utility>

#include <qz/transport/parallel_socket_listener.h>

#include "platform/poller.h"
#include "platform/wakeup.h"
#include "transport/acceptor.h"
#include "transport/big_endian.h"
#include "transport/connection_quota.h"
#include "transport/incoming_buffers.h"
#include "transport/port_ranges.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/tcp.h"

namespace QZ {
namespace {

constexpr uint64_t kStatusNotAllocated = 1;

ConnectionQuota::Bounds connectionBounds() {
  return {.total = StrangerBounds::kParallelConnections,
          .perAddress = StrangerBounds::kParallelConnectionsPerAddress};
}

/// Receives the pieces of one connection on a thread of its own, until the peer leaves or misbehaves.
class PieceReceiver {
 public:
  /// Signals `ended` once HasEnded.
  PieceReceiver(std::unique_ptr<Socket> socket, IncomingBuffers& buffers, Platform::Wakeup& ended)
      : socket_(std::move(socket)), buffers_(buffers), thread_([this, &ended] { Run(ended); }) {}

  ~PieceReceiver() { breakConnection(socket_->GetHandle()); }

  bool HasEnded() const { return ended_; }

 private:
  void Run(Platform::Wakeup& ended) {
    while (ReceivePiece()) {
    }
    buffers_.Leave(carrier_);
    ended_ = true;
    ended.Signal();
  }

  bool ReceivePiece() {
    const std::optional<PieceHeader> piece = ReadHeader();
    const std::shared_ptr<IncomingBuffer> buffer = piece ? buffers_.Begin(*piece, carrier_) : nullptr;
    if (!buffer || !ReadBody(*piece, *buffer)) return false;
    const std::optional<uint64_t> status = buffers_.End(*piece, *buffer);
    return status && Acknowledge(*status);
  }

  std::optional<PieceHeader> ReadHeader() {
    std::array<uint8_t, PieceHeader::kMaxEncodedSize> bytes{};
    for (size_t size = 0;;) {
      const int count =
          socket_->RecvWaiting(&bytes[size], bytes.size() - size, StrangerBounds::kParallelSilence);
      if (count <= 0) return std::nullopt;
      size += count;
      std::span<const uint8_t> rest(bytes.data(), size);
      if (const std::optional<PieceHeader> header = PieceHeader::Take(rest)) {
        socket_->Unread({reinterpret_cast<const char*>(rest.data()), rest.size()});
        return header;
      }
    }
  }

  bool ReadBody(const PieceHeader& piece, IncomingBuffer& buffer) {
    for (uint64_t received = 0; received < piece.length;) {
      const int count = buffer.Receive(*socket_, piece.offset + received, piece.length - received);
      if (count < 0) return false;
      if (count == 0 && !Platform::waitUntilReady(socket_->GetHandle(), Platform::Interest::kRead,
                                                  StrangerBounds::kParallelSilence))
        return false;
      received += count;
    }
    return true;
  }

  bool Acknowledge(uint64_t status) {
    std::array<uint8_t, sizeof status> bytes{};
    writeBigEndian64(bytes.data(), status);
    return socket_->SendAll(bytes.data(), bytes.size());
  }

  const std::unique_ptr<Socket> socket_;
  IncomingBuffers& buffers_;
  IncomingBuffers::Carrier carrier_;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;  // Last: it starts after, and is joined before, everything that it uses.
};

ParallelSocketListener::AllocateWithStatus withDefaultStatus(ParallelSocketListener::Allocate allocate) {
  return [allocate = std::move(allocate)](uint64_t id, uint64_t size, uint64_t& status) {
    char* buffer = allocate(id, size);
    status = buffer == nullptr ? kStatusNotAllocated : 0;
    return buffer;
  };
}

}  // namespace

class ParallelSocketListener::Impl {
 public:
  Impl(AllocateWithStatus allocate, Completed completed, Abandoned abandoned)
      : buffers_(std::move(allocate), std::move(completed), std::move(abandoned)) {
    poller_.Add(wakeup_.GetDescriptor(), Platform::Interest::kRead);
  }

  ~Impl() { Stop(); }

  int Listen(const std::string& ports) {
    if (acceptor_) return acceptor_->GetPort();
    for (PortRanges ranges(ports); !acceptor_;) {
      const int port = ranges.Next();
      if (port == PortRanges::kNoPort) return port;
      acceptor_ = Acceptor::Create(port, false, false, {&connections_, &strangerDescriptors()});
    }
    poller_.Add(acceptor_->GetHandle(), Platform::Interest::kRead);
    running_ = true;
    thread_ = std::thread(&Impl::AcceptConnections, this);
    return acceptor_->GetPort();
  }

  void Stop() {
    if (!acceptor_) return;
    running_ = false;
    wakeup_.Signal();
    thread_.join();
    poller_.Remove(acceptor_->GetHandle());
    acceptor_.reset();
    buffers_.Clear();
  }

 private:
  void AcceptConnections() {
    std::list<PieceReceiver> receivers;
    while (running_) {
      poller_.Wait(Platform::kForever);
      if (wakeup_.Drain())
        receivers.remove_if([](const PieceReceiver& receiver) { return receiver.HasEnded(); });
      try {
        if (auto socket = acceptor_->Accept()) receivers.emplace_back(std::move(socket), buffers_, wakeup_);
      } catch (const std::system_error&) {
        // Out of threads: that connection is closed, and the others go on.
      }
    }
  }

  IncomingBuffers buffers_;
  ConnectionQuota connections_{connectionBounds};
  std::unique_ptr<Acceptor> acceptor_;
  Platform::Wakeup wakeup_;
  Platform::Poller poller_;
  std::atomic<bool> running_ = false;
  std::thread thread_;
};

ParallelSocketListener::ParallelSocketListener(Allocate allocate, Completed completed, Abandoned abandoned)
    : ParallelSocketListener(withDefaultStatus(std::move(allocate)), std::move(completed),
                             std::move(abandoned)) {}

ParallelSocketListener::ParallelSocketListener(AllocateWithStatus allocate, Completed completed,
                                               Abandoned abandoned)
    : impl_(std::make_unique<Impl>(std::move(allocate), std::move(completed), std::move(abandoned))) {}

ParallelSocketListener::~ParallelSocketListener() = default;

int ParallelSocketListener::Listen(const std::string& ports) { return impl_->Listen(ports); }

void ParallelSocketListener::Stop() { impl_->Stop(); }

}  // namespace QZ
