#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace QZ {

/// Counts connections by their peer's address, and refuses one that would take the total, or the share of
/// one address, past its bound. Thread-safe.
class ConnectionQuota {
 public:
  struct Bounds {
    std::size_t total = 0;
    std::size_t perAddress = 0;
  };

  /// Keeps the place of one connection until it is reset or destroyed. Must not outlive its quota.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : quota_(std::exchange(other.quota_, nullptr)), address_(std::move(other.address_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      Reset();
      quota_ = std::exchange(other.quota_, nullptr);
      address_ = std::move(other.address_);
      return *this;
    }
    ~Ticket() { Reset(); }

    explicit operator bool() const { return quota_ != nullptr; }
    void Reset();

   private:
    friend class ConnectionQuota;
    Ticket(ConnectionQuota* quota, std::string address) : quota_(quota), address_(std::move(address)) {}

    ConnectionQuota* quota_ = nullptr;
    std::string address_;
  };

  /// `bounds` is asked at each admission, so that it may follow the process's limits as they change.
  explicit ConnectionQuota(std::function<Bounds()> bounds) : bounds_(std::move(bounds)) {}
  ConnectionQuota(const ConnectionQuota&) = delete;
  ConnectionQuota& operator=(const ConnectionQuota&) = delete;

  /// A place for one more connection from `address`; an empty ticket when there is none.
  Ticket Admit(const std::string& address);
  /// Why a connection from `address` finds no place, in words for an operator; empty when it would find one.
  std::string DescribeRefusal(const std::string& address) const;
  std::size_t GetHeld() const;

 private:
  void Release(const std::string& address);

  const std::function<Bounds()> bounds_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> byAddress_;
};

/// The descriptors that connections from strangers may hold in this process, out of its soft limit: all but
/// a reserve, which the trusted ports, shared memory, outgoing connections, files and launches keep using
/// while strangers hold all that they may. One address may hold only a share of the strangers' part. The
/// shares are `StrangerBounds::kReservedDescriptorsDivisor` and `kDescriptorSharesPerAddress`.
ConnectionQuota& strangerDescriptors();

}  // namespace QZ
