#pragma once

namespace QZ {

/// What one pumping step of a node without a compute thread did.
class CallbackResult {
 public:
  /// Messages still queued after the step.
  int RemainingMessagesCount() const { return remainingMessagesCount_; }
  void SetRemainingMessagesCount(int count) { remainingMessagesCount_ = count; }

  /// Whether the step handled a message.
  bool HasTreated() const { return treated_; }
  void SetTreated(bool treated) { treated_ = treated; }

 private:
  int remainingMessagesCount_ = 0;
  bool treated_ = false;
};

}  // namespace QZ
