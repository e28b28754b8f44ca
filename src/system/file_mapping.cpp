#include <qz/core/random.h>
#include <qz/system/file_mapping.h>

#include "platform/shared_memory.h"
#include "system/mapping_seed.h"

namespace QZ {

uint32_t publishUnderFreeSeed(Platform::SharedMemory& memory, uint32_t contextId, uint32_t seed) {
  std::error_code error;
  do {
    seed = seed >= UINT32_MAX - 1 ? 1 : seed + 1;
    error = memory.Publish(makeMappingName(seed, contextId));
  } while (error == std::errc::file_exists);
  return error ? 0 : seed;
}

std::string makeMappingName(uint32_t seed, uint32_t contextId) {
  constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  constexpr int kBitsPerLetter = 5;

  std::string name;
  for (uint32_t unit = 10'000; unit > 0; unit /= 10) name += static_cast<char>('0' + contextId / unit % 10);
  for (int bit = 0; bit < 32; bit += kBitsPerLetter) name += kLetters[(seed >> bit) % (1 << kBitsPerLetter)];
  return name;
}

FileMapping::FileMapping() = default;
FileMapping::FileMapping(FileMapping&&) noexcept = default;
FileMapping& FileMapping::operator=(FileMapping&&) noexcept = default;
FileMapping::~FileMapping() = default;

void* FileMapping::Create(uint32_t& seed, uint64_t size) { return Create(0, seed, size); }

void* FileMapping::Create(uint32_t contextId, uint32_t& seed, uint64_t size) {
  memory_ = std::make_unique<Platform::SharedMemory>();
  if (seed != 0) return memory_->Create(makeMappingName(seed, contextId), size) ? nullptr : GetBuffer();
  if (memory_->Reserve(size)) return nullptr;
  seed = publishUnderFreeSeed(*memory_, contextId, generateSeed(&seed));
  if (seed == 0) memory_->Close();
  return GetBuffer();
}

void* FileMapping::Open(uint32_t seed) { return Open(0, seed); }

void* FileMapping::Open(uint32_t contextId, uint32_t seed) {
  memory_ = std::make_unique<Platform::SharedMemory>();
  return memory_->Open(makeMappingName(seed, contextId)) ? GetBuffer() : nullptr;
}

void* FileMapping::GetBuffer() const { return memory_ ? memory_->GetData() : nullptr; }

uint64_t FileMapping::GetSize() const { return memory_ ? memory_->GetSize() : 0; }

}  // namespace QZ
