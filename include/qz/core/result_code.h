#pragma once

#include <cstdint>

namespace QZ {

/// How an operation ended. Failures are negative. The values travel in messages and never change.
using ResultCode = std::int32_t;

inline constexpr ResultCode kOk = 0;
/// Not a failure, but nothing was done: already started, already stopped, nothing found.
inline constexpr ResultCode kNothingDone = 1;
inline constexpr ResultCode kFail = static_cast<ResultCode>(0x80004005);
/// What a virtual handler returns when it is not overridden.
inline constexpr ResultCode kNotImplemented = static_cast<ResultCode>(0x80004001);
/// A wait timed out or was given up.
inline constexpr ResultCode kAborted = static_cast<ResultCode>(0x80004004);
inline constexpr ResultCode kInvalidArgument = static_cast<ResultCode>(0x80070057);
inline constexpr ResultCode kOutOfMemory = static_cast<ResultCode>(0x8007000E);
/// A store version names a master that is not known yet.
inline constexpr ResultCode kPending = static_cast<ResultCode>(0x8000000A);

constexpr bool failed(ResultCode code) { return code < 0; }
constexpr bool succeeded(ResultCode code) { return code >= 0; }

}  // namespace QZ
