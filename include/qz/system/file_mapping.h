#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qz/core/export.h>

namespace QZ {

namespace Platform {
class SharedMemory;
}

/// The 12 characters that name a mapping: five digits of the context id, then seven letters of the seed.
QZ_API std::string makeMappingName(uint32_t seed, uint32_t contextId);

/// Memory shared between the processes of one user, found by a 32-bit seed. A mapping lives until its last
/// holder lets go or dies, whoever created it.
///
/// The context id, a hypervisor's port, keeps the mappings of different hypervisors apart; it is 0 in the
/// forms that take none. Create and Open first drop what the object held, and give the view, or null on any
/// failure. One thread at a time may use an object; guarding the shared bytes is up to their users.
class QZ_API FileMapping {
 public:
  FileMapping();
  FileMapping(FileMapping&&) noexcept;
  FileMapping& operator=(FileMapping&&) noexcept;
  ~FileMapping();

  /// Creates `size` zeroed bytes, and never attaches to an existing mapping. A seed of 0 is replaced by a
  /// free one, which is never 0 or 0xFFFFFFFF.
  void* Create(uint32_t& seed, uint64_t size);
  void* Create(uint32_t contextId, uint32_t& seed, uint64_t size);

  void* Open(uint32_t seed);
  void* Open(uint32_t contextId, uint32_t seed);

  /// Null and 0 while nothing is mapped.
  void* GetBuffer() const;
  uint64_t GetSize() const;

  /// Does nothing: the name goes away with its last holder.
  void Unlink() {}

 private:
  std::unique_ptr<Platform::SharedMemory> memory_;
};

}  // namespace QZ
