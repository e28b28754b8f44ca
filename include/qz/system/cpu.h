#pragma once

#include <cstdint>

#include <qz/core/export.h>

namespace QZ {

/// Measures how busy the machine's processors are. Not thread-safe.
class QZ_API Cpu {
 public:
  /// Takes the snapshot that the first GetValue compares with.
  Cpu();

  /// The number of hardware threads, at least 1.
  static unsigned GetNbCores();

  /// The busy percentage since the previous measure. Until the processors together have run for another
  /// 100 ms, the previous value.
  double GetValue();

  /// The smoothed busy fraction, plus a share for the tasks that wait for a processor. It takes a new sample
  /// only once the processors together have run for another 50 s.
  double GetLoadAverage();

 private:
  struct Measure {
    uint64_t idle = 0;
    uint64_t total = 0;
    double result = 0;
  };

  Measure busy_;
  Measure load_;
};

}  // namespace QZ
