#pragma once

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/result_code.h>
#include <qz/engine/results.h>
#include <qz/engine/send_options.h>
#include <qz/node/node_id.h>

namespace QZ {

/// Sends any number of requests whose answers all go to one `Results`. That is finished, by `Join` and then
/// its destructor, once the last copy of the multiplexer has gone and every request is over.
///
/// Nothing here waits, so it suits handlers, and the options must have no time-out. Thread-safe.
class QZ_API Multiplexer {
 public:
  /// `results` was made with `new` and deletes itself. With a null pointer every send gives `kFail`.
  explicit Multiplexer(Results* results);
  Multiplexer(const Multiplexer& other) : Multiplexer(other.results_) {}
  Multiplexer& operator=(Multiplexer other) noexcept;
  ~Multiplexer();

  /// `kFail` when the target is closed or another node's, or the interruption already serves another request.
  ResultCode SendBinary(const NodeId& target, const Binary& bytes, const SendOptions& options = {}) const;
  ResultCode SendText(const NodeId& target, const Message& text, const SendOptions& options = {}) const;
  ResultCode SendBinaryWithInterrupt(const NodeId& target, const Binary& bytes,
                                     Interruption& interruption) const;
  ResultCode SendTextWithInterrupt(const NodeId& target, const Message& text,
                                   Interruption& interruption) const;

  /// One request to each subscriber of `topic`; `kNothingDone` when there is none.
  ResultCode EmitBinary(const Message& topic, const Binary& bytes, const EmitOptions& options = {}) const;
  ResultCode EmitText(const Message& topic, const Message& text, const EmitOptions& options = {}) const;

 private:
  Results* results_;
};

}  // namespace QZ
