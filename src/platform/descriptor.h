#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace QZ::Platform {

/// Owns one file descriptor and closes it on destruction. Whoever opens one makes it close-on-exec.
class Descriptor {
 public:
  Descriptor() = default;
  /// Adopts `fd`. A negative value, as a failed system call returns it, gives an invalid descriptor.
  explicit Descriptor(int fd) : fd_(fd < 0 ? -1 : fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Descriptor() { Reset(); }

  /// The raw descriptor, -1 when there is none.
  int Get() const { return fd_; }
  bool IsValid() const { return fd_ >= 0; }
  explicit operator bool() const { return IsValid(); }

  /// Hands the raw descriptor over to the caller.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  /// Closes the current descriptor and adopts `fd`. Leaves errno as it was.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// A descriptor that only keeps its place in the process's table; invalid when that is full.
Descriptor reserveDescriptor();

/// Lets this process open as many descriptors as its hard limit allows.
void raiseDescriptorLimit();
/// The soft limit as it was before it was raised, if it was. Programs that we start get it back, since they
/// may use `select`, which cannot wait for the higher numbers.
std::optional<uint64_t> originalDescriptorLimit();

}  // namespace QZ::Platform
