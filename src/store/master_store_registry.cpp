/*
 * Starts at most one master per store name and reads single values straight from the store of a
 * master hosted here.
 */
#include "store/master_store_registry.h"

#include "store/store_master_node.h"

namespace QZ {

// Defined here because destroying the map's unique_ptr needs StoreMasterNode to be complete, and
// the header only declares it.
MasterStoreRegistry::MasterStoreRegistry() = default;
MasterStoreRegistry::~MasterStoreRegistry() = default;

bool MasterStoreRegistry::GetOrCreate(ContextImpl& context, std::string_view store) {
  if (masters_.contains(store)) return false;
  masters_.emplace(store, std::make_unique<StoreMasterNode>(context, store));
  return true;
}

bool MasterStoreRegistry::Get(std::string_view store, std::string_view key, BinaryWriter& writer) const {
  const auto master = masters_.find(store);
  if (master == masters_.end()) return false;
  const std::optional<Binary> value = master->second->GetStore().GetByName(key);
  return value && succeeded(writer.WriteBuffer(*value));
}

}  // namespace QZ
