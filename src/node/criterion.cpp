/*
 * Implements criteria as values that each own a `CriterionImpl`, and carries them through JSON.
 * The public setters forward to the implementation and return the criterion, so that calls chain;
 * the static makers start from a new one. A unique id is drawn when a criterion is built from a
 * policy and name, but taken from the message when it is read, and it is this id that ties a
 * criterion to its `ChannelUid`.
 */
#include <utility>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/unique_name.h>
#include <qz/node/criterion.h>

#include "engine/unique_number.h"
#include "node/criterion_impl.h"

namespace QZ {

CriterionImpl::CriterionImpl(SelectionPolicy policy, std::string name)
    : uniqueId_(CreateUniqueId()), policy_(policy), name_(std::move(name)) {}

// Takes over the sender's id instead of drawing a new one, so that both sides derive the same
// `ChannelUid` for the same initiator.
CriterionImpl::CriterionImpl(const JSON::JIStream& message)
    : uniqueId_(message.ReadInt32("uniqueId")),
      policy_(static_cast<SelectionPolicy>(message.ReadInt32("policy"))),
      name_(message.ReadStdString("name")),
      cmdLine_(message.ReadStdString("cmdLine")),
      timeout_(message.ReadInt32("timeout")),
      noQueuing_(message.ReadBoolean("noQueuing")),
      noProcess_(message.ReadBoolean("noProcess")),
      estimatedMemoryInMB_(message.ReadUint32("estimatedMemoryInMB")),
      estimatedGPUMemoryInMB_(message.ReadUint32("estimatedGPUMemoryInMB")) {}

std::int32_t CriterionImpl::CreateUniqueId() { return nextUniqueNumber(); }

CriterionImpl CriterionImpl::UnSerialize(const JSON::JIStream& message) { return CriterionImpl(message); }

// The id, policy and time-out are written each time, the rest only when set, so a plain criterion
// gives three fields. The reader counts on absent ones reading as empty, false or 0. A new field
// must be added to both.
void CriterionImpl::Serialize(JSON::JOStream& message) const {
  message.Add("uniqueId", uniqueId_);
  message.Add("policy", static_cast<std::int32_t>(policy_));
  message.Add("timeout", timeout_);
  if (!name_.empty()) message.Add("name", name_);
  if (!cmdLine_.empty()) message.Add("cmdLine", cmdLine_);
  if (noQueuing_) message.Add("noQueuing", true);
  if (noProcess_) message.Add("noProcess", true);
  if (estimatedMemoryInMB_ != 0) message.Add("estimatedMemoryInMB", estimatedMemoryInMB_);
  if (estimatedGPUMemoryInMB_ != 0) message.Add("estimatedGPUMemoryInMB", estimatedGPUMemoryInMB_);
}

Criterion CriterionImpl::ToCriterion() const { return Criterion(std::make_unique<CriterionImpl>(*this)); }

CriterionImpl& CriterionImpl::WithCmdLine(std::string cmdLine) {
  cmdLine_ = std::move(cmdLine);
  return *this;
}

CriterionImpl& CriterionImpl::WithTimeout(int seconds) {
  // Zero and negative values all become `kNoWait`: 30 stays 30, -5 does not.
  timeout_ = seconds > 0 ? seconds : kNoWait;
  return *this;
}

CriterionImpl& CriterionImpl::WithoutProcessCreation() {
  noProcess_ = true;
  return *this;
}

CriterionImpl& CriterionImpl::WithoutQueuing() {
  noQueuing_ = true;
  return *this;
}

CriterionImpl& CriterionImpl::WithEstimatedMemoryInMB(std::uint32_t megabytes) {
  estimatedMemoryInMB_ = megabytes;
  return *this;
}

CriterionImpl& CriterionImpl::WithEstimatedGPUMemoryInMB(std::uint32_t megabytes) {
  estimatedGPUMemoryInMB_ = megabytes;
  return *this;
}

// Changes the policy in place and returns the new one, so each call moves on a step:
// `kOnlyMyHypervisor` becomes `kNotMyHypervisor`, then `kPreferMyHypervisor`, and stays there.
// `kAny` goes straight to `kPreferMyHypervisor`, and `kIdentifier` does not change.
SelectionPolicy CriterionImpl::ShiftPolicyAfterDispatch() {
  using enum SelectionPolicy;
  if (policy_ == kOnlyMyHypervisor) {
    policy_ = kNotMyHypervisor;
  } else if (policy_ == kAny || policy_ == kNotMyHypervisor) {
    policy_ = kPreferMyHypervisor;
  }
  return policy_;
}

Criterion::Criterion() : impl_(std::make_unique<CriterionImpl>()) {}
// Takes ownership. The pointer must not be null, since the setters and the copy use it unchecked.
Criterion::Criterion(std::unique_ptr<CriterionImpl> impl) : impl_(std::move(impl)) {}
// Copies the implementation itself, so that changing one criterion leaves the other alone. A
// moved-from criterion holds no implementation and must not be copied, only assigned to or
// destroyed.
Criterion::Criterion(const Criterion& other) : impl_(std::make_unique<CriterionImpl>(*other.impl_)) {}
Criterion::Criterion(Criterion&& other) noexcept = default;
// The copy is complete before it is moved in, so an exception while copying leaves this criterion
// as it was, and self-assignment works.
Criterion& Criterion::operator=(const Criterion& other) { return *this = Criterion(other); }
Criterion& Criterion::operator=(Criterion&& other) noexcept = default;
// `unique_ptr` needs the complete `CriterionImpl` to delete it, which the include above provides.
Criterion::~Criterion() = default;

Criterion Criterion::Identifier(StringView identifier) {
  return CriterionImpl(SelectionPolicy::kIdentifier, identifier).ToCriterion();
}

Criterion Criterion::OnlyMyHypervisor() {
  return CriterionImpl(SelectionPolicy::kOnlyMyHypervisor).ToCriterion();
}

Criterion Criterion::NotMyHypervisor() {
  return CriterionImpl(SelectionPolicy::kNotMyHypervisor).ToCriterion();
}

Criterion Criterion::PreferMyHypervisor() {
  return CriterionImpl(SelectionPolicy::kPreferMyHypervisor).ToCriterion();
}

// The setter returns a reference to the temporary, so the result is a copy, made before the
// temporary is destroyed.
Criterion Criterion::NoProcessCreation() { return Criterion().WithoutProcessCreation(); }
Criterion Criterion::NoQueuing() { return Criterion().WithoutQueuing(); }
Criterion Criterion::Timeout(int seconds) { return Criterion().WithTimeout(seconds); }

Criterion& Criterion::WithCmdLine(StringView cmdLine) {
  impl_->WithCmdLine(cmdLine);
  return *this;
}

Criterion& Criterion::WithTimeout(int seconds) {
  impl_->WithTimeout(seconds);
  return *this;
}

Criterion& Criterion::WithoutProcessCreation() {
  impl_->WithoutProcessCreation();
  return *this;
}

Criterion& Criterion::WithoutQueuing() {
  impl_->WithoutQueuing();
  return *this;
}

Criterion& Criterion::WithEstimatedMemoryInMB(unsigned megabytes) {
  impl_->WithEstimatedMemoryInMB(megabytes);
  return *this;
}

Criterion& Criterion::WithEstimatedGPUMemoryInMB(unsigned megabytes) {
  impl_->WithEstimatedGPUMemoryInMB(megabytes);
  return *this;
}

// Only the id of the criterion counts, so changing its policy or time-out later leaves the
// channel's identity alone.
ChannelUid::ChannelUid(const NodeUid& initiator, const Criterion& criterion)
    : ChannelUid(initiator, criterion.GetImpl().GetUniqueId()) {}

UniqueName UniqueName::From(const NodeUid& initiator, const Criterion& criterion,
                            const std::optional<NodeUid>& peer) {
  return {ChannelUid(initiator, criterion), peer};
}

}  // namespace QZ
