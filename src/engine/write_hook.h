#pragma once

#include <cstddef>
#include <functional>

namespace QZ {

class Binary;

/// Called on the I/O thread after each message has been written, with its payload and the size with which
/// that left (a trace prefix and compression change it).
using WriteHook = std::function<void(const Binary& payload, std::size_t sentSize)>;

}  // namespace QZ
