#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace QZ {

class BinaryWriter;
class ContextImpl;
class StoreMasterNode;

/// The masters that one hypervisor hosts, by the name of their store. Destroying it stops them. Not
/// thread-safe.
class MasterStoreRegistry {
 public:
  MasterStoreRegistry();
  ~MasterStoreRegistry();

  /// True when the master was started by this call.
  bool GetOrCreate(ContextImpl& context, std::string_view store);
  /// Appends the current value of a key, given by its name or as a decimal number. False when there is none.
  bool Get(std::string_view store, std::string_view key, BinaryWriter& writer) const;

 private:
  std::map<std::string, std::unique_ptr<StoreMasterNode>, std::less<>> masters_;
};

}  // namespace QZ
