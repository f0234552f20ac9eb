// Per-call latencies and their order statistics.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace rvq8bench {

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

// The median and 99th percentile (the value below which 99 % of the samples lie).
inline Percentiles PercentilesOf(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  p.median = samples[samples.size() / 2];
  p.p99 = samples[static_cast<std::size_t>(static_cast<double>(samples.size()) * 0.99)];
  return p;
}

}  // namespace rvq8bench
