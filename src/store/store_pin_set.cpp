#include "store/store_pin_set.h"

#include "store/local_store.h"

namespace QZ {

StorePinSet::StorePinSet(LocalStore& store) : store_(store), ordered_(StampOrder{&store.GetMasters()}) {}

bool StorePinSet::Update(std::uint32_t holder, const VersionStamp& stamp) {
  if (const auto previous = stamps_.extract(holder)) ordered_.erase(ordered_.find(previous.mapped()));
  if (stamp.IsValid()) {
    stamps_[holder] = stamp;
    ordered_.insert(stamp);
  }
  if (Smallest() == pinned_.stamp) return false;
  PinAgain();
  return true;
}

bool StorePinSet::MoveBack(std::uint32_t holder, const VersionStamp& stamp) {
  const auto held = stamps_.find(holder);
  const bool earlier = held == stamps_.end() || store_.GetMasters().IsEarlier(stamp, held->second);
  return earlier && Update(holder, stamp);
}

void StorePinSet::PinAgain() {
  const LocalStore::Writing contents = store_.Lock();
  contents->Unpin(std::exchange(pinned_, contents->Pin(Smallest())));
}

}  // namespace QZ
