#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptor.h"

namespace QZ::Platform {

/// Named memory that the processes of one user share. A name lives as long as any process has it mapped.
/// Holding one costs no descriptor once it is named. Not thread-safe.
class SharedMemory {
 public:
  SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory() { Close(); }

  /// Maps `size` new, zeroed bytes, all reserved at once. Gives std::errc::file_exists when the name is held.
  [[nodiscard]] std::error_code Create(std::string_view name, uint64_t size);
  /// Maps `size` new, zeroed bytes under no name yet, all reserved at once. Reserving is what takes time, so
  /// it may be done ahead, on any thread.
  [[nodiscard]] std::error_code Reserve(uint64_t size);
  /// Names what `Reserve` mapped. Gives std::errc::file_exists when the name is held, and the memory stays
  /// reserved for another name.
  [[nodiscard]] std::error_code Publish(std::string_view name);
  /// Maps the whole of what another holder has under that name. False, as for a missing name, when the file
  /// there is another user's or others may read or write it.
  [[nodiscard]] bool Open(std::string_view name);
  /// Lets go; the last holder removes the name.
  void Close();

  void* GetData() const { return data_; }
  uint64_t GetSize() const { return size_; }

  /// How many bytes are left for new memory, as far as the file system tells.
  static uint64_t CountFreeBytes();
  /// Where the memory of that name appears in the file system.
  static std::string PathOf(std::string_view name);
  /// Removes the names whose holders all died without letting go.
  static void SweepAbandoned();

 private:
  bool Map(int fd, uint64_t size);

  std::string path_;
  Descriptor unnamed_;  // only between `Reserve` and `Publish`
  void* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace QZ::Platform
