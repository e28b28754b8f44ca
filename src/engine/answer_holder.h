#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <qz/engine/results.h>
#include <qz/engine/send_options.h>

#include "engine/request_target.h"

namespace QZ {

/// One counted reference on a `Results`, or on none.
class ResultsRef {
 public:
  ResultsRef() = default;
  explicit ResultsRef(Results* results) : results_(results) {
    if (results_ != nullptr) results_->AddRef();
  }
  ResultsRef(const ResultsRef& other) : ResultsRef(other.results_) {}
  ResultsRef(ResultsRef&& other) noexcept : results_(std::exchange(other.results_, nullptr)) {}
  ResultsRef& operator=(ResultsRef other) noexcept {
    std::swap(results_, other.results_);
    return *this;
  }
  ~ResultsRef() {
    if (results_ != nullptr) results_->Release();
  }

  Results* Get() const { return results_; }
  Results* operator->() const { return results_; }
  explicit operator bool() const { return results_ != nullptr; }

 private:
  Results* results_ = nullptr;
};

/// Ties a `Results` to its engine, which it keeps alive, and decides when the `Results` is finished.
/// Whoever sends through it must hold a reference on the `Results`.
class AnswerHolder {
 public:
  AnswerHolder(Engine& engine, Results& results);

  static AnswerHolder& Of(Results& results) { return *results.holder_; }
  Engine& GetEngine() const { return *engine_; }

  /// Called with the `Results`, instead of deleting it, once it is finished (joined or not); the `Results`
  /// then belongs to the hook, which may use it again for the next request. Set before the first send.
  using Finisher = void (*)(Results& results);
  void SetFinisher(Finisher finisher) { finisher_ = finisher; }

  /// Sends a request whose answers go to the `Results`, and arms the options' interruption with it.
  /// `kInvalidArgument` when the options carry a time-out; `kFail` when their interruption already serves
  /// another request, or the target refuses.
  ResultCode SendRequest(const std::shared_ptr<RequestTarget>& target, const Binary& payload,
                         const SendOptions& options = {});
  /// Sends such a request to every subscriber of `topic`; `kNothingDone` when there is none.
  ResultCode Emit(const Binary& topic, const Binary& payload, const EmitOptions& options = {});

  /// Says that a request sent through it was given up before it could leave, for the finisher to report.
  void MarkUndelivered() { undelivered_.store(true, std::memory_order_release); }
  /// Whether one was since the last call, which clears the mark.
  bool TakeUndelivered() { return undelivered_.exchange(false, std::memory_order_acq_rel); }

  /// Calls `Join` on the `Results` that the payload of a local completion stands for.
  static void RunLocalCompletion(const Binary& payload);

  /// While it lives, a `Results` whose last request ends on this thread is joined at once instead of through
  /// a local completion, which would only come back to the same thread. For the dispatching thread outside
  /// handlers, where `Join` may run: no answer can still be queued for a `Results` that nothing refers to.
  class JoinHere {
   public:
    JoinHere() : outer_(std::exchange(active_, true)) {}
    JoinHere(const JoinHere&) = delete;
    JoinHere& operator=(const JoinHere&) = delete;
    ~JoinHere() { active_ = outer_; }

   private:
    friend class Results;
    static thread_local bool active_;
    const bool outer_;
  };

 private:
  friend class Results;

  /// Has `Join` called on the dispatching thread, behind the answers that are already queued.
  void PostLocalCompletion();
  /// Deletes the `Results`, or hands it to the finisher.
  void Finish();

  std::shared_ptr<Engine> engine_;
  Results& results_;
  std::atomic<std::uint32_t> references_ = 0;
  std::atomic<bool> requestSent_ = false;
  std::atomic<bool> undelivered_ = false;
  Finisher finisher_ = nullptr;
};

}  // namespace QZ
