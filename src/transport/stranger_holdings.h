#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace QZ {

/// Counts the bytes of one kind that strangers make a process hold, by their source address, and refuses
/// what would take all of them past a limit, or one address past its share of it: a crowd from one address
/// thus leaves room to the strangers of others. Thread-safe.
class StrangerHoldings {
 public:
  /// One address may hold `limit` / `sharesPerAddress`.
  StrangerHoldings(std::size_t limit, std::size_t sharesPerAddress)
      : limit_(limit), perAddress_(limit / sharesPerAddress) {}
  StrangerHoldings(const StrangerHoldings&) = delete;
  StrangerHoldings& operator=(const StrangerHoldings&) = delete;

  /// What one holder counts, for one source address; given back when it is reset or destroyed. Must not
  /// outlive its holdings. An empty one counts nowhere and can hold nothing.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept
        : holdings_(std::exchange(other.holdings_, nullptr)),
          address_(std::move(other.address_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Claim& operator=(Claim&& other) noexcept {
      Reset();
      holdings_ = std::exchange(other.holdings_, nullptr);
      address_ = std::move(other.address_);
      bytes_ = std::exchange(other.bytes_, 0);
      return *this;
    }
    ~Claim() { Reset(); }

    explicit operator bool() const { return holdings_ != nullptr; }
    std::size_t GetBytes() const { return bytes_; }
    /// Counts `bytes` more. False, counting nothing, when they pass a bound or the claim is empty.
    [[nodiscard]] bool Grow(std::size_t bytes);
    /// Counts `bytes` less, of those that it counts.
    void Shrink(std::size_t bytes);
    void Reset();

   private:
    friend class StrangerHoldings;
    Claim(StrangerHoldings* holdings, std::string address)
        : holdings_(holdings), address_(std::move(address)) {}

    StrangerHoldings* holdings_ = nullptr;
    std::string address_;
    std::size_t bytes_ = 0;
  };

  /// A claim of nothing yet for a holder whose source address is `address`, as `peerSourceOf` gives it.
  Claim Open(std::string address) { return {this, std::move(address)}; }
  /// A claim of `bytes`, or nothing when they do not fit.
  std::optional<Claim> Take(std::string address, std::size_t bytes);

  std::size_t GetLimit() const { return limit_; }
  std::size_t GetShareOfAddress() const { return perAddress_; }
  std::size_t GetHeld() const;

 private:
  bool Add(const std::string& address, std::size_t bytes);
  void Remove(const std::string& address, std::size_t bytes);

  const std::size_t limit_;
  const std::size_t perAddress_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  /// No entry holds nothing.
  std::unordered_map<std::string, std::size_t> byAddress_;
};

/// What strangers' compressed connections keep between their messages, of StrangerBounds'
/// kCompressionStateBytes.
StrangerHoldings& compressionStates();
/// What strangers' subscriptions hold, of StrangerBounds' kSubscriptionBytes.
StrangerHoldings& strangerSubscriptions();

}  // namespace QZ
