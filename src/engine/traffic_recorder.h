#pragma once

#include <cstddef>
#include <cstdint>

#include <qz/core/result_code.h>

namespace QZ {

class Binary;
class Client;

/// Watches the traffic between an engine and its node peers, for monitoring. Called from any thread, only
/// for peers that are nodes and for regular messages, and only while `IsActive`.
class TrafficRecorder {
 public:
  virtual ~TrafficRecorder() = default;

  /// Asked for every message, so it must be cheap.
  virtual bool IsActive() const = 0;

  /// Both may number the message by turning `header` into its long form.
  virtual void RecordSent(const Client& peer, std::uint64_t& header, const Binary& payload) = 0;
  virtual void RecordReceived(const Client& peer, std::uint64_t& header, const Binary& payload) = 0;

  /// Around the handling of a numbered message.
  virtual void RecordHandlingStart(const Client& peer, std::uint64_t header) = 0;
  virtual void RecordHandlingEnd(const Client& peer, std::uint64_t header, ResultCode result) = 0;

  /// A numbered message changed size on its way out (trace prefix or compression).
  virtual void RecordCompressedSize(std::size_t size, std::int32_t messageNumber) = 0;
};

}  // namespace QZ
